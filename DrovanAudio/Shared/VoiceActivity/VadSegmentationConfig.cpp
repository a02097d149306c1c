/*
 * Checks the settings that turn speech probabilities into segments, prints them, and derives the
 * silence threshold. The full constructor stores its values and then validates them, and the first
 * value out of range raises a VadError. The fields are public, so code that changes them
 * afterwards has to call validate() itself.
 */
#include "Shared/VoiceActivity/VadSegmentationConfig.h"

#include <cmath>

#include "Shared/Config/ConfigField.h"
#include "Shared/VoiceActivity/VadError.h"

namespace drovan {

namespace {

// Sample counts of these durations must fit a 64-bit integer at 16 kHz.
constexpr double kMaxSeconds = 1.0e12;

// The failure surfaces as modelProcessingFailed, with the struct's name put before the text; the
// message string is built only when a check fails.
void require(bool ok, const char* what) {
  if (!ok) throw VadError::modelProcessingFailed(std::string("VadSegmentationConfig: ") + what);
}

bool finiteAtLeastZero(double v) { return std::isfinite(v) && v >= 0 && v <= kMaxSeconds; }

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit,
                                             std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset,
                                             double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
  validate();
}

void VadSegmentationConfig::validate() const {
  // The ranges are written as conditions that must hold, so NaN, for which both comparisons are
  // false, is refused.
  require(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1,
          "silenceThresholdForSplit must lie in [0, 1]");
  require(finiteAtLeastZero(minSpeechDuration), "minSpeechDuration must be at least 0");
  require(finiteAtLeastZero(minSilenceDuration), "minSilenceDuration must be at least 0");
  require(finiteAtLeastZero(speechPadding), "speechPadding must be at least 0");
  require(std::isfinite(negativeThresholdOffset) && negativeThresholdOffset >= 0,
          "negativeThresholdOffset must be at least 0");
  require(finiteAtLeastZero(minSilenceAtMaxSpeech), "minSilenceAtMaxSpeech must be at least 0");
  // Unlike the other durations, zero is refused here and infinity is let through as "no limit";
  // NaN fails the first comparison.
  require(
      maxSpeechDuration > 0 && (std::isinf(maxSpeechDuration) || maxSpeechDuration <= kMaxSeconds),
      "maxSpeechDuration must be greater than 0");
  // An unset threshold passes, since effectiveNegativeThreshold then derives one.
  require(!negativeThreshold || (*negativeThreshold >= 0 && *negativeThreshold <= 1),
          "negativeThreshold must lie in [0, 1]");
}

std::string VadSegmentationConfig::description() const {
  using configfield::flag;
  using configfield::number;
  return "minSpeechDuration=" + number(minSpeechDuration) +
         " minSilenceDuration=" + number(minSilenceDuration) +
         " maxSpeechDuration=" + number(maxSpeechDuration) +
         " speechPadding=" + number(speechPadding) +
         " silenceThresholdForSplit=" + number(silenceThresholdForSplit) +
         " negativeThreshold=" + (negativeThreshold ? number(*negativeThreshold) : "none") +
         " negativeThresholdOffset=" + number(negativeThresholdOffset) +
         " minSilenceAtMaxSpeech=" + number(minSilenceAtMaxSpeech) +
         " useMaxPossibleSilenceAtMaxSpeech=" + flag(useMaxPossibleSilenceAtMaxSpeech);
}

// An explicit threshold wins and is returned as it is, even 0. Otherwise the offset is subtracted
// and the result kept at 0.01 or more: with the default offset 0.15, a base of 0.5 gives 0.35,
// while 0.1 gives -0.05 and so returns 0.01.
float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
  if (negativeThreshold) return *negativeThreshold;
  float value = baseThreshold - negativeThresholdOffset;
  return value > 0.01f ? value : 0.01f;
}

}  // namespace drovan
