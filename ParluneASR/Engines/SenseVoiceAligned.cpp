#include "Engines/SenseVoiceAligned.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "Engines/CtcLogits.h"
#include "Engines/EngineError.h"
#include "ML/FeatureArrays.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace parlune {

namespace {

constexpr float kWaveformScale = 32768.0f;
constexpr std::int64_t kFeatureDim = 560;
constexpr std::int64_t kQueryPositions = 4;
constexpr std::int32_t kTextNorm = 14;
constexpr std::int64_t kBlank = 0;
constexpr std::int64_t kFrameMs = 60;
constexpr std::int64_t kShiftMs = -30;

// Frame counts from the encoder's "speech" description. A range constraint's default shape
// shows only the lower bound, which would cut every segment to that many frames; such an
// encoder gets the standard buckets that fit its range instead.
std::vector<std::int64_t> acceptedFrameCounts(const coreml::MLModel& encoder) {
  std::vector<std::int64_t> counts;
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  auto it = inputs.find("speech");
  if (it != inputs.end() && it->second.multiArrayConstraint) {
    const auto& constraint = *it->second.multiArrayConstraint;
    const auto& flexible = constraint.shapeConstraint;
    if (flexible.type == coreml::MLMultiArrayShapeConstraintType::enumerated) {
      for (const auto& shape : flexible.enumeratedShapes) {
        if (shape.size() == 3) counts.push_back(shape[1]);
      }
    } else if (flexible.type == coreml::MLMultiArrayShapeConstraintType::range &&
               flexible.sizeRangeForDimension.size() == 3) {
      const auto& range = flexible.sizeRangeForDimension[1];
      for (int bucket : drovan::SenseVoiceConfig::buckets) {
        if (bucket >= range.lowerBound && (range.upperBound < 0 || bucket <= range.upperBound)) {
          counts.push_back(bucket);
        }
      }
      if (counts.empty() && range.upperBound > 0) counts.push_back(range.upperBound);
    } else if (constraint.shape.size() == 3) {
      counts.push_back(constraint.shape[1]);
    }
  }
  counts.erase(std::remove_if(counts.begin(), counts.end(), [](std::int64_t c) { return c < 1; }),
               counts.end());
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  if (counts.empty()) {
    counts.assign(drovan::SenseVoiceConfig::buckets.begin(),
                  drovan::SenseVoiceConfig::buckets.end());
  }
  return counts;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

double frameSeconds(std::int64_t frame) {
  return static_cast<double>(frame * kFrameMs + kShiftMs) / 1000.0;
}

}  // namespace

SenseVoiceAligned::SenseVoiceAligned(drovan::SenseVoiceModels models)
    : models_(std::move(models)), accepted_(acceptedFrameCounts(*models_.encoder)) {}

std::vector<TextToken> SenseVoiceAligned::transcribe(std::span<const float> samples, double offset,
                                                     std::int32_t langId) const {
  if (samples.empty()) return {};
  const auto n = static_cast<std::int64_t>(samples.size());

  auto waveform = coreml::MLMultiArray::make({1, n}, coreml::MLMultiArrayDataType::float32);
  float* wave = static_cast<float*>(waveform->dataPointer());
  for (std::int64_t i = 0; i < n; ++i) wave[i] = samples[i] * kWaveformScale;
  auto preprocessed = models_.preprocessor->prediction(
      coreml::MLDictionaryFeatureProvider({{"waveform", waveform}}));
  auto features = drovan::ml::arrayFeature(*preprocessed, "features");
  if (!features) return {};
  const auto& featureShape = features->shape();
  // Every dimension is checked: the frames below are read as one block of F·560 values.
  if (featureShape.size() != 3 || featureShape[0] != 1 || featureShape[1] < 0 ||
      featureShape[2] != kFeatureDim) {
    throw EngineError::badModelOutput(
        "SenseVoice preprocessor", "features",
        "has shape " + drovan::ml::shapeText(featureShape) + ", expected [1, F, 560]");
  }

  const std::int64_t frames = std::min(featureShape[1], accepted_.back());
  if (frames < 1) return {};
  const std::int64_t bucket = *std::lower_bound(accepted_.begin(), accepted_.end(), frames);

  auto speech =
      coreml::MLMultiArray::make({1, bucket, kFeatureDim}, coreml::MLMultiArrayDataType::float32);
  float* dst = static_cast<float*>(speech->dataPointer());
  const std::int64_t values = frames * kFeatureDim;
  if (features->dataType() == coreml::MLMultiArrayDataType::float32 && features->isContiguous()) {
    std::memcpy(dst, features->dataPointer(), static_cast<std::size_t>(values) * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < values; ++i) dst[i] = static_cast<float>(features->number(i));
  }

  auto encoded = models_.encoder->prediction(coreml::MLDictionaryFeatureProvider(
      {{"speech", speech},
       {"speech_lengths", int32Scalar(static_cast<std::int32_t>(frames))},
       {"language", int32Scalar(langId)},
       {"textnorm", int32Scalar(kTextNorm)}}));
  auto logitArray = drovan::ml::arrayFeature(*encoded, "ctc_logits");
  if (!logitArray) return {};
  const CtcLogits logits(std::move(logitArray), "SenseVoice encoder", "ctc_logits");

  const std::int64_t usable = std::min(logits.frames(), frames + kQueryPositions) - kQueryPositions;
  if (usable < 1) return {};
  const std::int64_t vocabularySize = logits.vocabularySize();

  std::vector<float> logProbs(static_cast<std::size_t>(usable * vocabularySize));
  std::vector<std::int64_t> greedy(static_cast<std::size_t>(usable));
  for (std::int64_t t = 0; t < usable; ++t) {
    float* row = logProbs.data() + t * vocabularySize;
    logits.row(kQueryPositions + t, row);
    std::int64_t best = 0;
    for (std::int64_t v = 1; v < vocabularySize; ++v) {
      if (row[v] > row[best]) best = v;
    }
    greedy[t] = best;
    const float top = row[best];
    double sum = 0;
    for (std::int64_t v = 0; v < vocabularySize; ++v)
      sum += std::exp(static_cast<double>(row[v] - top));
    const float normalizer = top + static_cast<float>(std::log(sum));
    for (std::int64_t v = 0; v < vocabularySize; ++v) row[v] -= normalizer;
  }

  std::vector<std::int64_t> tokens;
  std::int64_t previous = -1;
  for (std::int64_t id : greedy) {
    if (id != kBlank && id != previous) {
      auto it = models_.vocabulary.find(static_cast<int>(id));
      if (it != models_.vocabulary.end() && !startsWith(it->second, "<|")) tokens.push_back(id);
    }
    previous = id;
  }
  if (tokens.empty()) return {};

  const auto runs = align(logProbs, vocabularySize, greedy, tokens);
  std::vector<TextToken> result;
  result.reserve(runs.size());
  const double last = frameSeconds(usable);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto it = models_.vocabulary.find(static_cast<int>(tokens[i]));
    result.push_back({it == models_.vocabulary.end() ? std::string() : it->second,
                      offset + std::max(0.0, frameSeconds(runs[i].first)),
                      offset + std::min(last, frameSeconds(runs[i].second))});
  }
  return result;
}

std::vector<std::pair<std::int64_t, std::int64_t>> SenseVoiceAligned::align(
    std::vector<float>& logProbs, std::int64_t vocabularySize,
    const std::vector<std::int64_t>& greedy, const std::vector<std::int64_t>& tokens) {
  const auto frames = static_cast<std::int64_t>(greedy.size());
  const auto count = static_cast<std::int64_t>(tokens.size());
  const std::int64_t positions = 2 * count + 1;
  if (frames < 1 || count < 1) return {};

  for (std::int64_t t = 0; t < frames; ++t) {
    if (greedy[t] == kBlank) logProbs[t * vocabularySize + kBlank] = 0.0f;
  }
  auto label = [&](std::int64_t s) { return s % 2 == 0 ? kBlank : tokens[s / 2]; };
  std::vector<char> skipAllowed(static_cast<std::size_t>(positions), 0);
  for (std::int64_t s = 2; s < positions; ++s) skipAllowed[s] = label(s) != label(s - 2);

  constexpr float kNone = -std::numeric_limits<float>::infinity();
  std::vector<float> score(static_cast<std::size_t>(positions), kNone);
  std::vector<float> previous(score.size());
  std::vector<unsigned char> choice(static_cast<std::size_t>(frames * positions), 0);
  score[0] = logProbs[kBlank];
  if (positions > 1) score[1] = logProbs[label(1)];
  for (std::int64_t t = 1; t < frames; ++t) {
    previous = score;
    const float* row = logProbs.data() + t * vocabularySize;
    unsigned char* chosen = choice.data() + t * positions;
    for (std::int64_t s = 0; s < positions; ++s) {
      const float stay = previous[s];
      const float step = s >= 1 ? previous[s - 1] : kNone;
      const float skip = s >= 2 && skipAllowed[s] ? previous[s - 2] : kNone;
      float best = stay;
      unsigned char c = 0;
      if (step > best) {
        best = step;
        c = 1;
      }
      if (skip > best) {
        best = skip;
        c = 2;
      }
      score[s] = best + row[label(s)];
      chosen[s] = c;
    }
  }

  std::int64_t position =
      score[positions - 1] > score[positions - 2] ? positions - 1 : positions - 2;
  std::vector<std::int64_t> path(static_cast<std::size_t>(frames));
  path[frames - 1] = position;
  for (std::int64_t t = frames - 1; t >= 1; --t) {
    position -= choice[t * positions + position];
    path[t - 1] = position;
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  for (std::int64_t q = 0; q < frames;) {
    std::int64_t k = q + 1;
    while (k < frames && path[k] == path[q]) ++k;
    if (path[q] % 2 == 1 && static_cast<std::int64_t>(runs.size()) < count) runs.emplace_back(q, k);
    q = k;
  }
  return runs;
}

}  // namespace parlune
