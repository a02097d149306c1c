/*
 * Builds and checks the settings that turn frame-wise speaker probabilities into segments, and
 * converts single probabilities to the scale the thresholds are compared on. Both factories end in
 * make, which copies its arguments unchecked; the seconds-based one then fills in the frame counts
 * through the setters, which all go through framesFor. Range checks on the slot count and storage
 * bound wait for validate, so a config can hold refused values until then.
 */
#include "Diarizer/Timeline/DiarizerTimelineConfig.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "Diarizer/Timeline/DiarizerTimelineError.h"
#include "Shared/Config/ConfigField.h"

namespace drovan {

// Sigmoid values pass through untouched; otherwise the result is the log-odds, so 0.5 becomes
// log(1) = 0.
float evaluateActivity(DiarizerActivityType type, float probability) noexcept {
  if (type == DiarizerActivityType::sigmoids) return probability;
  // Clamping keeps both the division and the logarithm finite: inputs of 0 and 1 give roughly
  // -13.8 and 13.8 instead of infinities.
  const float x = std::max(std::min(probability, 0.999999f), 1e-6f);
  return std::log(x / (1.0f - x));
}

// With 0.08 s frames, 0.25 s is 3.125 frames and gives 3. A negative duration gives a negative
// count.
std::int64_t DiarizerTimelineConfig::framesFor(float seconds) const {
  const float frames = std::round(seconds / frameDurationSeconds);
  // 2^63 is the first float past the 64-bit range.
  if (!std::isfinite(frames) || frames >= 9.2233720368547758e18f ||
      frames < -9.2233720368547758e18f) {
    // The cast below is undefined for values outside the 64-bit range, so they must throw first.
    // The finite check also catches the infinity or NaN that a zero frame duration produces.
    throw DiarizerTimelineError::invalidConfiguration(
        "a duration of " + std::to_string(seconds) + " s is not a countable number of " +
        std::to_string(frameDurationSeconds) + " s frames");
  }
  return static_cast<std::int64_t>(frames);
}

DiarizerTimelineConfig DiarizerTimelineConfig::make(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
    float onsetThreshold, float offsetThreshold, std::int64_t onsetPadFrames,
    std::int64_t offsetPadFrames, std::int64_t minFramesOn, std::int64_t minFramesOff,
    DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames,
    bool storeSegments) {
  DiarizerTimelineConfig c;
  c.numSpeakers = numSpeakers.value_or(1);
  c.frameDurationSeconds = frameDurationSeconds.value_or(0.08f);
  c.onsetThreshold = onsetThreshold;
  c.offsetThreshold = offsetThreshold;
  c.onsetPadFrames = onsetPadFrames;
  c.offsetPadFrames = offsetPadFrames;
  c.minFramesOn = minFramesOn;
  c.minFramesOff = minFramesOff;
  c.maxStoredFrames = maxStoredFrames;
  c.activityType = activityType;
  c.storeSegments = storeSegments;
  return c;
}

DiarizerTimelineConfig DiarizerTimelineConfig::withDurations(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
    float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
    float minDurationOn, float minDurationOff, DiarizerActivityType activityType,
    std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
  // The zeros are placeholders. The frame duration, including its fallback, has to be in place
  // before the setters run, because each divides by it.
  DiarizerTimelineConfig c =
      make(numSpeakers, frameDurationSeconds, onsetThreshold, offsetThreshold, 0, 0, 0, 0,
           activityType, maxStoredFrames, storeSegments);
  c.setOnsetPadSeconds(onsetPadSeconds);
  c.setOffsetPadSeconds(offsetPadSeconds);
  c.setMinDurationOn(minDurationOn);
  c.setMinDurationOff(minDurationOff);
  return c;
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers,
                                                             float frameDurationSeconds) {
  return make(numSpeakers, frameDurationSeconds, 0.5f, 0.5f, 0, 0, 0, 0,
              DiarizerActivityType::sigmoids, std::nullopt, true);
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
  // Built once, on the first call, and shared by every caller; the reference stays valid until
  // program exit.
  static const DiarizerTimelineConfig config = defaultConfig(4, 0.08f);
  return config;
}

void DiarizerTimelineConfig::validate() const {
  if (numSpeakers < 1) {
    throw DiarizerTimelineError::invalidConfiguration(
        configfield::broken("numSpeakers", "must be at least 1", std::to_string(numSpeakers)));
  }
  // An absent bound passes, as does 0.
  if (maxStoredFrames && *maxStoredFrames < 0) {
    throw DiarizerTimelineError::invalidConfiguration(configfield::broken(
        "maxStoredFrames", "must be at least 0", std::to_string(*maxStoredFrames)));
  }
}

std::string DiarizerTimelineConfig::description() const {
  using configfield::number;
  // An absent storage bound prints as "all", which keeps it distinct from a bound of 0.
  return "numSpeakers=" + std::to_string(numSpeakers) +
         " frameDurationSeconds=" + number(frameDurationSeconds) +
         " onsetThreshold=" + number(onsetThreshold) +
         " offsetThreshold=" + number(offsetThreshold) +
         " onsetPadFrames=" + std::to_string(onsetPadFrames) +
         " offsetPadFrames=" + std::to_string(offsetPadFrames) +
         " minFramesOn=" + std::to_string(minFramesOn) +
         " minFramesOff=" + std::to_string(minFramesOff) + " maxStoredFrames=" +
         (maxStoredFrames ? std::to_string(*maxStoredFrames) : std::string("all")) +
         " activityType=" +
         (activityType == DiarizerActivityType::sigmoids ? "sigmoids" : "logits") +
         " storeSegments=" + configfield::flag(storeSegments);
}

}  // namespace drovan
