/*
 * Runs the Paraformer models in sequence to turn audio into text or timed segments. Samples become
 * features, features become encoder rows, and a further model weighs each row; integrate-and-fire
 * merges the weighted rows into token embeddings, which the decoder scores in one pass. Model
 * inputs are zero-padded to fixed lengths and, for the encoder and decoder, accompanied by the
 * real counts. A missing output or a failed shape check ends the call with
 * ASRError.processingFailed.
 */
#include "ASR/Paraformer/ParaformerManager.h"

#include <algorithm>
#include <cstring>

#include "ASR/Paraformer/ParaformerCif.h"
#include "ASR/Paraformer/ParaformerTimestamps.h"
#include "ASR/Tokenization/LogitRows.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/FeatureArrays.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"

namespace drovan {
namespace {

using ArrayMap = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

const AppLogger& logger() {
  static const AppLogger log("ParaformerManager");
  return log;
}

// One-element array, the form in which the models take their length inputs.
std::shared_ptr<coreml::MLMultiArray> scalarInt(std::int32_t value) {
  auto a = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
  *static_cast<std::int32_t*>(a->dataPointer()) = value;
  return a;
}

// Fetches a named model output, throwing processingFailed with the text in `missing` when it isn't
// there.
std::shared_ptr<coreml::MLMultiArray> output(const coreml::MLFeatureProvider& result,
                                             const std::string& name, const std::string& missing) {
  auto array = ml::arrayFeature(result, name);
  if (!array) throw ASRError::processingFailed(missing);
  return array;
}

// Cleared explicitly because callers fill only the front of the array and the rest has to read as
// padding.
std::shared_ptr<coreml::MLMultiArray> zeros(std::vector<std::int64_t> shape) {
  auto a = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
  std::memset(a->dataPointer(), 0, static_cast<std::size_t>(a->count()) * sizeof(float));
  return a;
}

// T rows of 512 values, `stride` of the middle dimension apart.
std::vector<std::vector<float>> encoderRows(const coreml::MLMultiArray& out, int frames) {
  // The stride may exceed 512 when rows are padded, and the last row needs only its 512 values. So
  // 3 frames at a stride of 576 require 2 * 576 + 512 = 1664 elements.
  const auto& shape = out.shape();
  constexpr int dim = ParaformerConfig::encoderDim;
  if (shape.size() < 2 || shape[1] < frames || out.strides()[1] < dim ||
      out.count() < (frames > 0 ? (frames - 1) * out.strides()[1] + dim : 0)) {
    throw ASRError::processingFailed(
        "Paraformer encoder produced `enc_out` of an unexpected shape");
  }
  std::vector<std::vector<float>> rows;
  const std::int64_t stride = out.strides()[1];
  for (int i = 0; i < frames; ++i) {
    std::vector<float> row(dim);
    if (out.dataType() == coreml::MLMultiArrayDataType::float32) {
      std::memcpy(row.data(), static_cast<const float*>(out.dataPointer()) + i * stride,
                  dim * sizeof(float));
    } else {
      // Any type other than float32 is read as half precision.
      coreml::halfToFloat(static_cast<const std::uint16_t*>(out.dataPointer()) + i * stride,
                          row.data(), dim);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

std::unique_ptr<ParaformerManager> ParaformerManager::load(
    ParaformerPrecision precision, const DownloadProgressHandler& progressHandler) {
  return std::make_unique<ParaformerManager>(
      ParaformerModels::downloadAndLoad(precision, progressHandler));
}

namespace {
std::vector<float> readAudioFile(const std::filesystem::path& url) {
  return AudioConverter::withSampleRate(ParaformerConfig::sampleRate).resampleAudioFile(url);
}
}  // namespace

// The file is read and converted before the other overload takes the lock, so slow decoding
// doesn't hold up a running recognition.
std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) {
  return transcribe(readAudioFile(audioURL));
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(
    const std::filesystem::path& audioURL) {
  return transcribeWithTimestamps(readAudioFile(audioURL));
}

std::string ParaformerManager::transcribe(const std::vector<float>& audio) {
  std::lock_guard lock(mutex_);
  Decoded d = run(audio);
  // Null logits mean that no token fired, as with silence whose weights stay small; the result is
  // then empty, not an error.
  if (!d.logits) return {};
  return decodeText(*d.logits, d.tokenCount);
}

std::vector<TimestampedSegment> ParaformerManager::transcribeWithTimestamps(
    const std::vector<float>& audio) {
  std::lock_guard lock(mutex_);
  Decoded d = run(audio);
  if (!d.logits) return {};
  // The weights cover only the frames kept by run, while the audio is passed in full.
  return ParaformerTimestamps::align(pieces(*d.logits, d.tokenCount), d.alphas, audio);
}

// Takes samples to decoder logits. The caller must hold mutex_. The weights are filled in even
// when no token fires.
ParaformerManager::Decoded ParaformerManager::run(const std::vector<float>& audio) {
  auto features = runPreprocessor(audio);
  const auto& shape = features->shape();
  if (shape.size() != 3 || shape[2] != ParaformerConfig::featureDim) {
    throw ASRError::processingFailed(
        "Paraformer preprocessor produced features of an unexpected shape");
  }
  int frames = static_cast<int>(shape[1]);
  // The decoder input has room for 512 frames, so the cut comes before the bucket choice: 700
  // frames become 512 and use the 512 bucket. Speech after the cut isn't transcribed.
  if (frames > ParaformerConfig::decoderEncFrames) {
    logger().warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                     std::to_string(ParaformerConfig::decoderEncFrames));
    frames = ParaformerConfig::decoderEncFrames;
  }
  const int bucket = ParaformerConfig::pickEncoderBucket(frames);
  auto encoderOutput = runEncoder(*features, frames, bucket);
  Decoded d;
  d.alphas = runCifAlphas(encoderOutput, frames);
  // The encoder output is as long as the bucket; only the real frames are taken, so padding can't
  // add to a token.
  auto hidden = encoderRows(*encoderOutput, frames);
  auto cif = ParaformerCif::integrateAndFire(hidden, d.alphas);
  int n = static_cast<int>(cif.embeddings.size());
  // Returns before the decoder runs, leaving the logits null as the sign of no tokens.
  if (n == 0) return d;
  // The decoder input has 128 token slots; later tokens are dropped.
  n = std::min(n, ParaformerConfig::decoderMaxTokens);
  d.tokenCount = n;
  d.logits = runDecoder(hidden, frames, cif.embeddings, n);
  return d;
}

std::shared_ptr<coreml::MLMultiArray> ParaformerManager::runPreprocessor(
    const std::vector<float>& audio) {
  auto waveform = coreml::MLMultiArray::make({1, static_cast<std::int64_t>(audio.size())},
                                             coreml::MLMultiArrayDataType::float32);
  // Scales samples from the ±1 range to that of 16-bit audio: 0.5 becomes 16384.
  std::transform(audio.begin(), audio.end(), static_cast<float*>(waveform->dataPointer()),
                 [](float s) { return s * ParaformerConfig::waveformScale; });
  auto result = models_.preprocessor->prediction(
      coreml::MLDictionaryFeatureProvider(ArrayMap{{"waveform", waveform}}));
  return output(*result, "features", "Paraformer preprocessor produced no `features`");
}

// Copies the first `frameCount` feature rows into a zeroed input of `bucket` rows. With 300 frames
// in a bucket of 512, the last 212 rows stay zero and speech_lengths carries 300. `frameCount`
// must not exceed `bucket`.
std::shared_ptr<coreml::MLMultiArray> ParaformerManager::runEncoder(
    const coreml::MLMultiArray& features, int frameCount, int bucket) {
  constexpr std::int64_t dim = ParaformerConfig::featureDim;
  auto speech = zeros({1, bucket, dim});
  float* dst = static_cast<float*>(speech->dataPointer());
  const std::int64_t values = frameCount * dim;
  // Rows lie one after another here, so a single copy of the leading values also performs the
  // truncation. Other types or layouts are converted value by value.
  if (features.dataType() == coreml::MLMultiArrayDataType::float32 && features.isContiguous()) {
    std::memcpy(dst, features.dataPointer(), static_cast<std::size_t>(values) * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < values; ++i) dst[i] = static_cast<float>(features.number(i));
  }
  auto result = models_.encoder->prediction(coreml::MLDictionaryFeatureProvider(
      ArrayMap{{"speech", speech}, {"speech_lengths", scalarInt(frameCount)}}));
  return output(*result, "enc_out", "Paraformer encoder produced no `enc_out`");
}

// The model sees the padded encoder output, so it may return more weights than real frames; only
// the first `frameCount` are kept.
std::vector<float> ParaformerManager::runCifAlphas(
    const std::shared_ptr<coreml::MLMultiArray>& encoderOutput, int frameCount) {
  auto result = models_.cifAlphas->prediction(
      coreml::MLDictionaryFeatureProvider(ArrayMap{{"enc_out", encoderOutput}}));
  auto alphas = output(*result, "alphas", "Paraformer CifAlphas produced no `alphas`");
  if (alphas->shape().size() != 2 || alphas->shape()[1] < frameCount) {
    throw ASRError::processingFailed("Paraformer CifAlphas produced fewer `alphas` than frames");
  }
  std::vector<float> weights(static_cast<std::size_t>(frameCount));
  for (int i = 0; i < frameCount; ++i) {
    // Indexed by position so that the array's own strides and element type are respected.
    const std::int64_t index[2] = {0, i};
    weights[i] = static_cast<float>(alphas->number(std::span<const std::int64_t>(index, 2)));
  }
  return weights;
}

// Both inputs have fixed sizes, with the real counts passed as elen and tn. The copies below don't
// check bounds: `frameCount` must be at most 512 and `tokenCount` at most 128, which run ensures.
std::shared_ptr<coreml::MLMultiArray> ParaformerManager::runDecoder(
    const std::vector<std::vector<float>>& hidden, int frameCount,
    const std::vector<std::vector<float>>& embeddings, int tokenCount) {
  constexpr int dim = ParaformerConfig::encoderDim;
  auto enc = zeros({1, ParaformerConfig::decoderEncFrames, dim});
  auto ac = zeros({1, ParaformerConfig::decoderMaxTokens, dim});
  float* encData = static_cast<float*>(enc->dataPointer());
  float* acData = static_cast<float*>(ac->dataPointer());
  for (int i = 0; i < frameCount; ++i) {
    std::copy_n(hidden[i].begin(), dim, encData + static_cast<std::ptrdiff_t>(i) * dim);
  }
  for (int j = 0; j < tokenCount; ++j) {
    std::copy_n(embeddings[j].begin(), std::min<std::size_t>(dim, embeddings[j].size()),
                acData + static_cast<std::ptrdiff_t>(j) * dim);
  }
  auto result = models_.decoder->prediction(coreml::MLDictionaryFeatureProvider(ArrayMap{
      {"enc", enc}, {"elen", scalarInt(frameCount)}, {"ac", ac}, {"tn", scalarInt(tokenCount)}}));
  return output(*result, "logits", "Paraformer decoder produced no `logits`");
}

// Keeps the tokens as separate strings for the timestamp alignment, leaving out ids that have no
// entry or an empty one in the vocabulary.
std::vector<std::string> ParaformerManager::pieces(const coreml::MLMultiArray& logits,
                                                   int tokenCount) const {
  std::vector<std::string> result;
  for (int id : LogitRows::argmax(logits, tokenCount)) {
    // Ids 0 to 2 are the blank, start and end marks, which carry no text.
    if (id <= ParaformerConfig::eosId) continue;
    auto it = models_.vocabulary.find(id);
    if (it != models_.vocabulary.end() && !it->second.empty()) result.push_back(it->second);
  }
  return result;
}

// Drops the same marks as pieces, but leaves the vocabulary lookup and the joining to
// decodePieces.
std::string ParaformerManager::decodeText(const coreml::MLMultiArray& logits,
                                          int tokenCount) const {
  std::vector<int> ids;
  for (int id : LogitRows::argmax(logits, tokenCount)) {
    if (id > ParaformerConfig::eosId) ids.push_back(id);
  }
  return decodePieces(ids, models_.vocabulary);
}

}  // namespace drovan
