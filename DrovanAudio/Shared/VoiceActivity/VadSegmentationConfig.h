#pragma once

#include <optional>
#include <string>

namespace drovan {

// How per-chunk probabilities become speech segments.
struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;
  double minSilenceDuration = 0.75;
  // Positive infinity means no limit.
  double maxSpeechDuration = 14.0;
  double speechPadding = 0.1;
  float silenceThresholdForSplit = 0.3f;
  std::optional<float> negativeThreshold;
  float negativeThresholdOffset = 0.15f;
  double minSilenceAtMaxSpeech = 0.098;
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  VadSegmentationConfig() = default;
  // Checks every range with validate().
  VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                        double maxSpeechDuration, double speechPadding,
                        float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                        float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                        bool useMaxPossibleSilenceAtMaxSpeech);

  static const VadSegmentationConfig& defaultConfig() {
    static const VadSegmentationConfig config;
    return config;
  }

  // Throws VadError.modelProcessingFailed for a value outside its range (a duration that is not
  // finite, other than an infinite maximum, is refused too).
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;

  // The silence threshold that goes with a speech threshold.
  float effectiveNegativeThreshold(float baseThreshold) const;
};

}  // namespace drovan
