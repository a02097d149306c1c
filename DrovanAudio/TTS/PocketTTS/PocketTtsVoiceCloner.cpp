/*
 * Turns a recording into a voice prompt for the synthesizer and moves such prompts to and from
 * disk. An audio file is resampled to mono floats, run through the encoder model, copied out of
 * its output array as packed rows, one per frame, and optionally passed through a two-matrix
 * projection. The result holds the flat values together with the row count, and both must agree.
 * Saving writes just the values, so loading works the row count out again from the file size. No
 * state is kept between calls apart from a shared logger.
 */
#include "TTS/PocketTTS/PocketTtsVoiceCloner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Shared/Audio/AudioConverter.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsConstants.h"
#include "accelerate/Half.h"
#include "avf/AVAudioFormat.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

using Cloner = PocketTtsVoiceCloner;
constexpr std::int64_t kWidth = PocketTtsConstants::embeddingDim;
constexpr std::int64_t kLatent = PocketTtsConstants::latentDim;
// Both projection matrices hold this many values, stored row by row as kWidth rows of kLatent
// columns.
constexpr std::size_t kProjectionValues = kWidth * kLatent;

const AppLogger& logger() {
  static const AppLogger instance(Cloner::logCategory);
  return instance;
}

// Rounds for messages and logs only, so 0.94 reads "0.9"; comparisons use the unrounded value.
std::string oneDecimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Dimensions {1, 125} become "[1, 125]", and an empty shape gives "[]".
std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

// Returns non-empty mono float samples at sampleRate, the form the span overload of cloneVoice
// measures its duration in.
std::vector<float> PocketTtsVoiceCloner::loadCloningAudio(const std::filesystem::path& audioFile) {
  const auto format =
      avf::AVAudioFormat::make(avf::AVAudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
  if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
  try {
    const AudioConverter converter(*format, false);
    auto samples = converter.resampleAudioFile(audioFile);
    if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    return samples;
  } catch (const std::exception& error) {
    // Cancellation must leave with its original type so that callers can tell it from a bad file;
    // other standard exceptions are turned into a processing error carrying their description.
    if (platform::isCancellation(error)) throw;
    throw PocketTTSError::processingFailed("Failed to load audio file: " + errorDescription(error));
  }
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(
    const std::filesystem::path& audioFile, const coreml::MLModel& encoder,
    const std::optional<SpeakerProjection>& projection) {
  const auto samples = loadCloningAudio(audioFile);
  return cloneVoice(samples, encoder, projection);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(
    std::span<const float> samples, const coreml::MLModel& encoder,
    const std::optional<SpeakerProjection>& projection) {
  // The duration is that of the whole input, before it is cut to encoderInputSamples, so the log
  // below may show more seconds than are encoded.
  const double duration = static_cast<double>(samples.size()) / sampleRate;
  if (duration < minDurationSeconds) {
    throw PocketTTSError::processingFailed(
        "Audio too short for voice cloning: " + oneDecimal(duration) + "s (minimum 1.0s required)");
  }
  // The model input has a fixed length. Capping the count here keeps the copy inside the array
  // when the recording is longer.
  const auto used = std::min<std::size_t>(samples.size(), encoderInputSamples);
  auto input = coreml::MLMultiArray::make({1, 1, encoderInputSamples},
                                          coreml::MLMultiArrayDataType::float32);
  std::memcpy(input->dataPointer(), samples.data(), used * sizeof(float));
  logger().info("Encoding " + std::to_string(used) + " samples (" + oneDecimal(duration) +
                "s) padded/truncated to " + std::to_string(encoderInputSamples));

  const coreml::MLDictionaryFeatureProvider features(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"audio", input}});
  const auto output = encoder.prediction(features);
  // A null at either step is carried along, so the single check below covers a missing output, a
  // missing feature and a feature that is not an array.
  const auto value = output ? output->featureValue("conditioning") : nullptr;
  const auto conditioning = value ? value->multiArrayValue() : nullptr;
  if (!conditioning) {
    throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
  }
  const auto& shape = conditioning->shape();
  // The code below reads dimensions 1 and 2, and readConditioning indexes them too, so fewer than
  // three dimensions must be refused first.
  if (shape.size() < 3) {
    throw PocketTTSError::processingFailed("Unexpected conditioning shape " + shapeText(shape) +
                                           " from encoder (want [1, frames, width])");
  }
  const std::int64_t encodedFrames = shape[1];
  const std::int64_t width = shape[2];
  // Rounds up so that a partly filled last frame is kept, and drops the rows that lie wholly past
  // the real audio. With 2 * frameSize + 1 samples this gives 3 frames, unless the encoder
  // returned fewer.
  const std::int64_t frames = std::min<std::int64_t>(
      (static_cast<std::int64_t>(used) + frameSize - 1) / frameSize, encodedFrames);
  logger().info("Encoded to " + std::to_string(encodedFrames) + " frames, using " +
                std::to_string(frames));

  auto values = readConditioning(*conditioning, frames, width);
  if (static_cast<std::int64_t>(values.size()) != frames * width) {
    throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " +
                                           std::to_string(values.size()) + ", expected " +
                                           std::to_string(frames * width));
  }
  // Without a projection the encoder's rows are used as they are, whatever their width. With one,
  // each row must have kWidth values to match the matrices.
  if (projection) {
    if (width != kWidth) {
      throw PocketTTSError::processingFailed("Speaker projection needs " + std::to_string(kWidth) +
                                             "-value embeddings, the encoder gives " +
                                             std::to_string(width));
    }
    values = applySpeakerProjection(values, frames, *projection);
  }
  PocketTtsVoiceData voice;
  voice.audioPrompt = std::move(values);
  voice.promptLength = frames;
  return voice;
}

// Copies the first rows of the array into a packed vector in which value (r, c) sits at r *
// columns + c. Leading dimensions are read at index 0.
std::vector<float> PocketTtsVoiceCloner::readConditioning(const coreml::MLMultiArray& array,
                                                          std::int64_t rows, std::int64_t columns) {
  const auto& strides = array.strides();
  // Strides count elements, not bytes. Tightly packed rows are assumed unless the array reports
  // strides for three or more dimensions.
  std::int64_t rowStride = columns;
  std::int64_t columnStride = 1;
  if (strides.size() >= 3) {
    rowStride = strides[1];
    columnStride = strides[2];
  }
  std::vector<float> values(static_cast<std::size_t>(rows * columns));
  // With no rows or no columns, the farthest-element formula below would work from -1, so the
  // empty case leaves first.
  if (values.empty()) return values;
  // The farthest element read must lie inside the array's storage.
  const std::int64_t last = (rows - 1) * rowStride + (columns - 1) * columnStride;
  // Converted to elements to compare with last. For 2 rows of 1024 with a row stride of 1088, last
  // is 1088 + 1023 = 2111, so at least 2112 elements are needed.
  const auto available = static_cast<std::int64_t>(array.storageByteLength() / array.elementSize());
  if (rowStride < 0 || columnStride < 0 || last >= available) {
    throw PocketTTSError::processingFailed("Conditioning output is smaller than its shape");
  }
  // A block copy is right only when rows follow each other without gaps; a padded row stride would
  // mix padding into the values.
  const bool contiguous = columnStride == 1 && rowStride == columns;
  const auto type = array.dataType();
  if (type == coreml::MLMultiArrayDataType::float16) {
    const auto* half = static_cast<const accelerate::Float16Bits*>(array.dataPointer());
    if (contiguous) {
      accelerate::convertHalfToFloat(half, values.data(), values.size());
    } else {
      for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < columns; ++c) {
          values[static_cast<std::size_t>(r * columns + c)] =
              accelerate::halfToFloat(half[r * rowStride + c * columnStride]);
        }
      }
    }
  } else if (type == coreml::MLMultiArrayDataType::float32) {
    const auto* data = static_cast<const float*>(array.dataPointer());
    if (contiguous) {
      std::memcpy(values.data(), data, values.size() * sizeof(float));
    } else {
      for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < columns; ++c) {
          values[static_cast<std::size_t>(r * columns + c)] =
              data[r * rowStride + c * columnStride];
        }
      }
    }
  } else {
    // Other element types are read by value, element by element.
    std::vector<std::int64_t> index(array.shape().size(), 0);
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t c = 0; c < columns; ++c) {
        // Index 0 stays zero. The caller must pass an array of at least three dimensions, as
        // cloneVoice checks.
        index[1] = r;
        index[2] = c;
        values[static_cast<std::size_t>(r * columns + c)] = static_cast<float>(array.number(index));
      }
    }
  }
  return values;
}

// Maps each kWidth row to kLatent values through encoderRecoverPinv, then back to kWidth values
// through targetProj. The frame count is unchanged, and zero frames give an empty result.
std::vector<float> PocketTtsVoiceCloner::applySpeakerProjection(
    std::span<const float> embeddings, std::int64_t frames, const SpeakerProjection& projection) {
  // The sign is tested before the cast, since a negative product would wrap to a huge unsigned
  // size.
  if (frames < 0 || embeddings.size() != static_cast<std::size_t>(frames * kWidth) ||
      projection.encoderRecoverPinv.size() != kProjectionValues ||
      projection.targetProj.size() != kProjectionValues) {
    throw PocketTTSError::processingFailed("Speaker projection sizes do not match the embeddings");
  }
  // Plain loops: the matrices are small, and the shared BLAS may not be called from several
  // threads at once.
  std::vector<float> latent(static_cast<std::size_t>(frames * kLatent), 0.0f);
  for (std::int64_t f = 0; f < frames; ++f) {
    float* out = latent.data() + f * kLatent;
    const float* row = embeddings.data() + f * kWidth;
    for (std::int64_t k = 0; k < kWidth; ++k) {
      const float e = row[k];
      const float* pinv = projection.encoderRecoverPinv.data() + k * kLatent;
      // Adds one scaled matrix row per input value, which walks the matrix in storage order and
      // relies on latent starting at zero.
      for (std::int64_t j = 0; j < kLatent; ++j) out[j] += e * pinv[j];
    }
  }
  std::vector<float> result(static_cast<std::size_t>(frames * kWidth));
  for (std::int64_t f = 0; f < frames; ++f) {
    const float* l = latent.data() + f * kLatent;
    for (std::int64_t i = 0; i < kWidth; ++i) {
      const float* t = projection.targetProj.data() + i * kLatent;
      float sum = 0.0f;
      // Each output value is the dot product of the latent row with row i of targetProj, which
      // amounts to multiplying by its transpose.
      for (std::int64_t j = 0; j < kLatent; ++j) sum += l[j] * t[j];
      result[static_cast<std::size_t>(f * kWidth + i)] = sum;
    }
  }
  return result;
}

// Writes the raw floats in the machine's byte order with no header. promptLength is not stored;
// loadVoice recovers it by assuming kWidth values per row.
void PocketTtsVoiceCloner::saveVoice(const PocketTtsVoiceData& voice,
                                     const std::filesystem::path& file) {
  const auto bytes = voice.audioPrompt.size() * sizeof(float);
  std::string data(bytes, '\0');
  if (bytes > 0) std::memcpy(data.data(), voice.audioPrompt.data(), bytes);
  foundation::FileManager::writeFile(file, data);
  logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes / 1024) +
                " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::loadVoice(const std::filesystem::path& file) {
  const auto data = foundation::FileManager::readFile(file);
  const auto n = data.size();
  const auto whole = n / 4;
  // The n < 4 test is what refuses an empty file, because zero values would pass the remainder
  // test.
  if (n < 4 || whole % kWidth != 0) {
    throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(n) +
                                           " bytes (not divisible by embedding dim 1024)");
  }
  // A frame takes 1024 floats of 4 bytes, so 8192 bytes hold 2048 values and give 2 frames.
  const auto frames = static_cast<std::int64_t>(n / 4096);
  // Checked before the buffer is sized, so an oversized file is refused without a second copy of
  // its data.
  if (frames > maxVoiceFrames) {
    throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) +
                                           " frames (max 125)");
  }
  PocketTtsVoiceData voice;
  voice.audioPrompt.resize(whole);
  std::memcpy(voice.audioPrompt.data(), data.data(), whole * sizeof(float));
  voice.promptLength = frames;
  logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) +
                " frames (" + std::to_string(n / 1024) + " KB)");
  return voice;
}

}  // namespace drovan
