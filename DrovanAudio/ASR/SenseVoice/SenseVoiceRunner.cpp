/*
 * Turns audio samples into CTC logits in two model passes. The constructor reads from the
 * encoder's description which frame counts its "speech" input takes and keeps them as a sorted
 * list. features() scales the samples and runs the preprocessor; a caller then hands that array to
 * logits() with the number of frames to use. logits() picks a count from the list, copies the
 * frames into a zeroed array of that size and runs the encoder.
 */
#include "ASR/SenseVoice/SenseVoiceRunner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "ASR/SenseVoice/SenseVoiceConfig.h"
#include "Shared/ML/FeatureArrays.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace drovan {
namespace {

// Larger counts do not fit the int the encoder's length input takes.
constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();

// Stays empty through the branches when "speech" is missing, carries no array constraint or has an
// unexpected rank, and the fallback at the end then supplies the standard buckets.
std::vector<int> readAcceptedFrameCounts(const coreml::MLModel& encoder) {
  std::vector<int> counts;
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  auto it = inputs.find("speech");
  if (it != inputs.end() && it->second.multiArrayConstraint) {
    const auto& constraint = *it->second.multiArrayConstraint;
    const auto& flexible = constraint.shapeConstraint;
    if (flexible.type == coreml::MLMultiArrayShapeConstraintType::enumerated) {
      for (const auto& shape : flexible.enumeratedShapes) {
        // Axis 1 of a [1, frames, features] shape is the frame count; other ranks and counts
        // outside 1 to kLargest are skipped, which also keeps the cast to int lossless.
        if (shape.size() == 3 && shape[1] > 0 && shape[1] <= kLargest)
          counts.push_back(static_cast<int>(shape[1]));
      }
    } else if (flexible.type == coreml::MLMultiArrayShapeConstraintType::range &&
               flexible.sizeRangeForDimension.size() == 3) {
      const auto& range = flexible.sizeRangeForDimension[1];
      for (int bucket : SenseVoiceConfig::buckets) {
        // A negative upper bound counts as unlimited, so just the lower bound filters the buckets
        // then.
        if (bucket >= range.lowerBound && (range.upperBound < 0 || bucket <= range.upperBound))
          counts.push_back(bucket);
      }
      // When no standard bucket lies in the range, its upper bound becomes the single accepted
      // count, and input is padded up to it.
      if (counts.empty() && range.upperBound > 0 && range.upperBound <= kLargest)
        counts.push_back(static_cast<int>(range.upperBound));
    } else if (constraint.shape.size() == 3 && constraint.shape[1] > 0 &&
               constraint.shape[1] <= kLargest) {
      counts.push_back(static_cast<int>(constraint.shape[1]));
    }
  }
  // logits() does a binary search, which needs ascending order, and unique() removes only
  // neighbouring duplicates, so sorting comes first: 500, 100, 500 becomes 100, 500.
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  if (counts.empty())
    counts.assign(SenseVoiceConfig::buckets.begin(), SenseVoiceConfig::buckets.end());
  return counts;
}

}  // namespace

// accepted_ is read from models_.encoder, not from the moved-from parameter, so models_ must stay
// declared before accepted_.
SenseVoiceRunner::SenseVoiceRunner(SenseVoiceModels models)
    : models_(std::move(models)), accepted_(readAcceptedFrameCounts(*models_.encoder)) {}

std::shared_ptr<coreml::MLMultiArray> SenseVoiceRunner::features(
    std::span<const float> samples) const {
  auto waveform = coreml::MLMultiArray::make({1, static_cast<std::int64_t>(samples.size())},
                                             coreml::MLMultiArrayDataType::float32);
  std::transform(samples.begin(), samples.end(), static_cast<float*>(waveform->dataPointer()),
                 [](float s) { return s * SenseVoiceConfig::waveformScale; });
  auto result = models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"waveform", waveform}}));
  return ml::arrayFeature(*result, "features");
}

std::shared_ptr<coreml::MLMultiArray> SenseVoiceRunner::logits(const coreml::MLMultiArray& features,
                                                               int frames, std::int32_t language,
                                                               std::int32_t textNorm) const {
  // Finds the first count not below `frames`: with 100 and 200 accepted, 100 gives 100 and 101
  // gives 200. Above the longest count the search returns end(), which must not be dereferenced,
  // hence the caller's limit on `frames`.
  const int bucket = *std::lower_bound(accepted_.begin(), accepted_.end(), frames);
  constexpr std::int64_t dim = SenseVoiceConfig::featureDim;
  auto speech = coreml::MLMultiArray::make({1, bucket, dim}, coreml::MLMultiArrayDataType::float32);
  float* dst = static_cast<float*>(speech->dataPointer());
  // The copy below fills only the first frames × dim values, so the tail has to be zeroed
  // beforehand.
  std::memset(dst, 0, static_cast<std::size_t>(bucket * dim) * sizeof(float));
  const std::int64_t values = static_cast<std::int64_t>(frames) * dim;
  // A raw copy is valid only for packed float32 data; other layouts and types go through number(),
  // one value at a time.
  if (features.dataType() == coreml::MLMultiArrayDataType::float32 && features.isContiguous()) {
    std::memcpy(dst, features.dataPointer(), static_cast<std::size_t>(values) * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < values; ++i) dst[i] = static_cast<float>(features.number(i));
  }
  // "speech_lengths" carries the real frame count, not the padded one, so the encoder is told
  // where the speech ends.
  auto result = models_.encoder->prediction(coreml::MLDictionaryFeatureProvider(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
          {"speech", speech},
          {"speech_lengths", ml::int32Scalar(frames)},
          {"language", ml::int32Scalar(language)},
          {"textnorm", ml::int32Scalar(textNorm)}}));
  return ml::arrayFeature(*result, "ctc_logits");
}

}  // namespace drovan
