// The spotter's log-probabilities: 16 kHz samples through the bundle's mel-spectrogram and
// encoder models, one 15 s window at a time.
#include <cmath>
#include <cstring>
#include <limits>

#include "ASR/CustomVocabulary/CtcKeywordSpotter.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ML/FeatureArrays.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLFeatureValue.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "dispatch/Task.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Matrix = CtcKeywordSpotter::Matrix;

constexpr std::int64_t kWindow = CtcKeywordSpotter::maxModelSamples;

// Log-softmax in place. Taking the maximum off first makes the largest exponent 0, so for finite
// logits exp cannot overflow and the sum is at least 1. A row {1000, 1000} gives m = 1000, sum = 2
// and −0.693 for both entries, where exp(1000) would already be infinite in single precision.
void transformRow(std::vector<float>& row, int blankId, float temperature, float blankBias) {
  if (row.empty()) return;
  // The division has to come before the maximum is taken, so that m is in the scaled units.
  if (temperature != 1.0f) {
    for (float& x : row) x /= temperature;
  }
  const float m = *std::max_element(row.begin(), row.end());
  float sum = 0.0f;
  for (float x : row) sum += std::exp(x - m);
  const float logSum = std::log(sum);
  for (float& x : row) x = x - m - logSum;
  // Applied after normalising, so the other tokens keep their values and a positive bias lowers
  // the blank alone; the row's probabilities then no longer sum to 1.
  if (blankBias != 0.0f && blankId >= 0 && static_cast<std::size_t>(blankId) < row.size()) {
    row[blankId] -= blankBias;
  }
}

// Builds the mel model's "audio" input at the full window length, with the rank and element type
// taken from the model's own description; without one it is a rank-1 float32 array. The copy below
// relies on at most kWindow samples, which computeLogProbs ensures by cutting its input first.
std::shared_ptr<MLMultiArray> audioInput(const coreml::MLModel& model,
                                         std::span<const float> samples) {
  MLMultiArrayDataType type = MLMultiArrayDataType::float32;
  std::vector<std::int64_t> shape{kWindow};
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  if (auto found = inputs.find("audio");
      found != inputs.end() && found->second.multiArrayConstraint) {
    const auto& constraint = *found->second.multiArrayConstraint;
    if (constraint.dataType == MLMultiArrayDataType::float16) type = constraint.dataType;
    if (constraint.shape.size() == 2) shape = {1, kWindow};
  }
  auto array = MLMultiArray::make(shape, type);  // created cleared
  // The samples fill the front of the array, so shorter audio is followed by silence: 1 s of it
  // leaves 224000 zeros.
  if (type == MLMultiArrayDataType::float16) {
    coreml::floatToHalf(samples.data(), static_cast<std::uint16_t*>(array->dataPointer()),
                        samples.size());
  } else {
    std::memcpy(array->dataPointer(), samples.data(), samples.size() * sizeof(float));
  }
  return array;
}

// Valid mel frames: the third dimension of a rank-4 output, else "mel_length", else the
// features' last dimension.
std::int64_t melFrameCount(const MLMultiArray& features, const MLMultiArray* melLength) {
  const auto& shape = features.shape();
  std::optional<std::int64_t> frames;
  if (shape.size() == 4) {
    frames = shape[2];
  } else if (melLength != nullptr && melLength->count() > 0) {
    const double value = melLength->number(0);
    // A NaN or infinite length stays unset and ends in the error below, because casting it to an
    // integer would be undefined.
    if (std::isfinite(value)) frames = static_cast<std::int64_t>(value);
  } else if (!shape.empty()) {
    frames = shape.back();
  }
  if (!frames || *frames < 1) {
    throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
  }
  return *frames;
}

// Rows of the CTC output, read through its strides (batch and unit axes at index 0).
Matrix readLogits(const MLMultiArray& logits) {
  const auto& shape = logits.shape();
  const auto& strides = logits.strides();
  // Rank 3 is read as [batch, frames, vocabulary], rank 4 as [batch, vocabulary, 1, frames]. A
  // shape of {1, 1025, 1, 188} therefore gives 188 rows of 1025 values.
  std::size_t frameAxis = 1, vocabularyAxis = 2;
  if (shape.size() == 4) {
    frameAxis = 3;
    vocabularyAxis = 1;
  } else if (shape.size() != 3) {
    throw ASRError::processingFailed("Unexpected CTC output rank: " + ml::shapeText(shape));
  }
  const std::int64_t frames = shape[frameAxis], width = shape[vocabularyAxis];
  Matrix rows(static_cast<std::size_t>(frames),
              std::vector<float>(static_cast<std::size_t>(width)));
  const char* base = static_cast<const char*>(logits.dataPointer());
  for (std::int64_t t = 0; t < frames; ++t) {
    for (std::int64_t v = 0; v < width; ++v) {
      // Strides count elements, so each case multiplies by its own element size. With strides of
      // 1056 per frame and 1 per token, frame 2 and token 3 lie at element 2115, which is byte
      // 4230 for float16. Assuming packed rows would read the wrong values whenever the array is
      // padded.
      const std::int64_t offset = t * strides[frameAxis] + v * strides[vocabularyAxis];
      float value = 0.0f;
      switch (logits.dataType()) {
        case MLMultiArrayDataType::float32:
          std::memcpy(&value, base + offset * 4, 4);
          break;
        case MLMultiArrayDataType::float16: {
          std::uint16_t bits;
          std::memcpy(&bits, base + offset * 2, 2);
          value = coreml::halfToFloat(bits);
          break;
        }
        case MLMultiArrayDataType::int32: {
          std::int32_t n;
          std::memcpy(&n, base + offset * 4, 4);
          value = static_cast<float>(n);
          break;
        }
        case MLMultiArrayDataType::float64: {
          double d;
          std::memcpy(&d, base + offset * 8, 8);
          value = static_cast<float>(d);
          break;
        }
        // Other element types go through the array's own indexed access, with the remaining axes
        // left at 0.
        default: {
          std::vector<std::int64_t> index(shape.size(), 0);
          index[frameAxis] = t;
          index[vocabularyAxis] = v;
          value = static_cast<float>(logits.number(index));
        }
      }
      rows[t][v] = value;
    }
  }
  return rows;
}

// ln of the mean of two probabilities.
float logMeanExp(float p, float q) {
  // Works relative to the larger value so that very small probabilities do not both underflow to
  // 0. For ln 0.8 = −0.223 and ln 0.4 = −0.916 it gives −0.223 + ln 1.5 − ln 2 = −0.511, which is
  // ln 0.6.
  const float m = std::max(p, q);
  // With both values at −∞, p − m would be NaN and would spread into the joined matrix.
  if (m == -std::numeric_limits<float>::infinity()) return m;
  return m + std::log(std::exp(p - m) + std::exp(q - m)) - std::log(2.0f);
}

}  // namespace

// Works on a copy, with the same row transform that computeLogProbs applies in place.
CtcKeywordSpotter::Matrix CtcKeywordSpotter::applyLogSoftmax(const Matrix& rawLogits, int blankId,
                                                             float temperature, float blankBias) {
  Matrix rows = rawLogits;
  for (auto& row : rows) transformRow(row, blankId, temperature, blankBias);
  return rows;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbs(
    std::span<const float> samples) const {
  // A spotter made from models that never loaded has nothing to run.
  if (!models_.melSpectrogram || !models_.encoder) throw ASRError::notInitialized();
  const std::int64_t used =
      std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), kWindow);
  samples = samples.first(static_cast<std::size_t>(used));

  // The length passed along is that of the real samples, not of the zero-padded window.
  coreml::MLDictionaryFeatureProvider melInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
      {"audio", audioInput(*models_.melSpectrogram, samples)},
      {"audio_length", ml::int32Scalar(static_cast<std::int32_t>(used))}});
  // The predictions stop when the calling task is cancelled.
  const auto token = dispatch::Task::currentToken();
  const auto melOutput = models_.melSpectrogram->prediction(melInput, {}, token);
  auto features = ml::arrayFeature(*melOutput, "melspectrogram_features");
  if (!features) {
    throw ASRError::processingFailed(
        "Missing melspectrogram_features from CTC MelSpectrogram model");
  }
  const auto melLength = ml::arrayFeature(*melOutput, "mel_length");
  const std::int64_t melFrames = melFrameCount(*features, melLength.get());
  debug("Mel features " + ml::shapeText(features->shape()) + ", " + std::to_string(melFrames) +
        " valid frames");

  std::map<std::string, std::shared_ptr<MLMultiArray>> encoderInputs{
      {"melspectrogram_features", features},
      {"mel_length", ml::int32Scalar(static_cast<std::int32_t>(melFrames))}};
  auto unit = MLMultiArray::make({1, 1, 1, 1}, MLMultiArrayDataType::float16);
  static_cast<std::uint16_t*>(unit->dataPointer())[0] = coreml::floatToHalf(1.0f);
  encoderInputs.emplace("input_1", unit);
  const auto encoderOutput =
      models_.encoder->prediction(coreml::MLDictionaryFeatureProvider(encoderInputs), {}, token);
  auto logits = ml::arrayFeature(*encoderOutput, "ctc_head_raw_output");
  // Either output goes through the log-softmax below. Rows that already are log-probabilities come
  // out of it unchanged at temperature 1, apart from rounding, so both can share the same path.
  if (!logits) logits = ml::arrayFeature(*encoderOutput, "ctc_head_output");
  if (!logits) {
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or "
        "ctc_head_output)");
  }
  CtcLogProbResult result;
  result.logProbs = readLogits(*logits);
  for (auto& row : result.logProbs) transformRow(row, blankId_, temperature_, blankBias_);

  const auto frames = static_cast<std::int64_t>(result.logProbs.size());
  // The encoder's frames cover the whole padded window, so those that lie over the padding are cut
  // off. With 188 frames a frame spans about 1276.6 samples; 80000 samples make 62.67 frames,
  // rounded up to 63. The clamp keeps at least one frame and never asks for more than there are.
  if (used < kWindow && frames > 0) {
    const double samplesPerFrame = static_cast<double>(kWindow) / static_cast<double>(frames);
    const auto valid = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(used) / samplesPerFrame)), 1,
        frames);
    result.logProbs.resize(static_cast<std::size_t>(valid));
    debug("Trimmed CTC frames from " + std::to_string(frames) + " to " + std::to_string(valid));
  }
  result.totalFrames = static_cast<std::int64_t>(result.logProbs.size());
  result.audioSamplesUsed = used;
  // Taken from the frames kept, so that they span the real audio exactly: 5 s over 63 frames is
  // about 0.0794 s each.
  result.frameDuration =
      result.totalFrames == 0
          ? 0.0
          : static_cast<double>(used) / static_cast<double>(result.totalFrames) / sampleRate;
  return result;
}

// Windows start every 208000 samples (13 s), so 30 s of audio is read from 0, 208000 and 416000,
// the last window holding only 64000 samples. Joined rows must stay in time order, because detect
// turns row numbers into times with a single frame duration.
CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeChunkedLogProbs(
    std::span<const float> samples) const {
  const auto total = static_cast<std::int64_t>(samples.size());
  const std::int64_t stride = kWindow - chunkOverlapSamples;
  // Each window is joined as soon as it is computed and then let go, so the peak is the
  // joined matrix and one window, not every window as well.
  CtcLogProbResult result;
  Matrix& joined = result.logProbs;
  std::optional<double> frameDuration;
  std::int64_t overlapFrames = 0;
  bool first = true;
  for (std::int64_t start = 0;; start += stride) {
    const std::int64_t end = std::min(start + kWindow, total);
    debug("CTC chunk [" + std::to_string(start) + ", " + std::to_string(end) + ")");
    CtcLogProbResult chunk = computeLogProbs(
        samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    // The first window is a full one here, and its frame duration sets the overlap for all later
    // joins. At 188 frames per 15 s, the 2 s overlap is 25.07 frames, cut to 25.
    if (!frameDuration) {
      frameDuration = chunk.frameDuration;
      if (*frameDuration > 0.0) {
        overlapFrames = static_cast<std::int64_t>(
            (static_cast<double>(chunkOverlapSamples) / sampleRate) / *frameDuration);
      }
    }
    Matrix& rows = chunk.logProbs;
    if (*frameDuration > 0.0 && !rows.empty()) {
      if (first) {
        joined = std::move(rows);
        first = false;
      } else {
        const auto overlap =
            std::min<std::int64_t>(static_cast<std::int64_t>(joined.size()), overlapFrames);
        const auto averaged =
            std::min<std::int64_t>(static_cast<std::int64_t>(rows.size()), overlap);
        for (std::int64_t j = 0; j < averaged; ++j) {
          // The tail of the joined matrix is paired with the head of the new window: with 188 rows
          // joined and 25 to average, new row 0 meets joined row 163.
          auto& kept = joined[joined.size() - static_cast<std::size_t>(averaged) + j];
          const auto& next = rows[static_cast<std::size_t>(j)];
          if (kept.empty() || next.empty()) continue;
          const std::size_t width = std::min(kept.size(), next.size());
          kept.resize(width);
          for (std::size_t v = 0; v < width; ++v) kept[v] = logMeanExp(kept[v], next[v]);
        }
        // Only the rows past the averaged ones are appended; appending the whole window would
        // repeat the overlap and shift every later time.
        if (overlap < static_cast<std::int64_t>(rows.size())) {
          joined.insert(joined.end(), std::make_move_iterator(rows.begin() + averaged),
                        std::make_move_iterator(rows.end()));
        }
      }
    }
    // Going on only while audio remains past this window means the next one always holds more than
    // the 32000 overlap samples, so it brings new audio.
    if (start + kWindow >= total) break;
  }
  // No usable frame duration means nothing was joined; the caller sees an empty matrix and returns
  // an empty result.
  if (!frameDuration || !(*frameDuration > 0.0)) return {};
  result.totalFrames = static_cast<std::int64_t>(joined.size());
  result.audioSamplesUsed = total;
  result.frameDuration = *frameDuration;
  return result;
}

}  // namespace drovan
