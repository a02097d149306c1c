#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Diarizer/Timeline/DiarizerActivityType.h"

namespace drovan {

// Settings of a DiarizerTimeline: the speaker slots, the frame length and how frame-wise
// probabilities become segments (hysteresis thresholds, padding, minimum run and gap).
// Counts are in frames; the seconds views convert with the frame duration, rounding half
// away from zero.
struct DiarizerTimelineConfig {
  std::int64_t numSpeakers = 1;
  float frameDurationSeconds = 0.08f;
  // A silent slot starts a run where the probability is strictly above this.
  float onsetThreshold = 0.5f;
  // A run goes on while the probability is at least this.
  float offsetThreshold = 0.5f;
  std::int64_t onsetPadFrames = 0;
  std::int64_t offsetPadFrames = 0;
  // Active frames a run needs (padding not counted) to become a segment.
  std::int64_t minFramesOn = 0;
  // Runs whose padded bounds are at most this far apart merge into one segment.
  std::int64_t minFramesOff = 0;
  // Most recent finalized frames of probabilities kept; none keeps all, 0 keeps none.
  std::optional<std::int64_t> maxStoredFrames;
  DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
  // Whether the timeline keeps speakers with segment lists (otherwise segments only travel
  // in the updates).
  bool storeSegments = true;

  // Missing speaker count: 1; missing frame duration: 0.08 s.
  static DiarizerTimelineConfig make(std::optional<std::int64_t> numSpeakers,
                                     std::optional<float> frameDurationSeconds,
                                     float onsetThreshold, float offsetThreshold,
                                     std::int64_t onsetPadFrames, std::int64_t offsetPadFrames,
                                     std::int64_t minFramesOn, std::int64_t minFramesOff,
                                     DiarizerActivityType activityType,
                                     std::optional<std::int64_t> maxStoredFrames,
                                     bool storeSegments);
  // The same with the four durations in seconds, converted after the frame duration is known.
  // Throws DiarizerTimelineError (invalidConfiguration) for a duration whose frame count is
  // not a finite 64-bit number.
  static DiarizerTimelineConfig withDurations(
      std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
      float onsetThreshold, float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
      float minDurationOn, float minDurationOff, DiarizerActivityType activityType,
      std::optional<std::int64_t> maxStoredFrames, bool storeSegments);
  // Thresholds 0.5 / 0.5, no padding or minimums, unbounded storage, sigmoids, segments kept.
  static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds);
  // defaultConfig(4, 0.08).
  static const DiarizerTimelineConfig& sortformerDefault();

  float onsetPadSeconds() const noexcept { return frameDurationSeconds * float(onsetPadFrames); }
  float offsetPadSeconds() const noexcept { return frameDurationSeconds * float(offsetPadFrames); }
  float minDurationOn() const noexcept { return frameDurationSeconds * float(minFramesOn); }
  float minDurationOff() const noexcept { return frameDurationSeconds * float(minFramesOff); }
  // Setters throw like withDurations.
  void setOnsetPadSeconds(float seconds) { onsetPadFrames = framesFor(seconds); }
  void setOffsetPadSeconds(float seconds) { offsetPadFrames = framesFor(seconds); }
  void setMinDurationOn(float seconds) { minFramesOn = framesFor(seconds); }
  void setMinDurationOff(float seconds) { minFramesOff = framesFor(seconds); }

  // round(seconds / frameDurationSeconds), half away from zero.
  std::int64_t framesFor(float seconds) const;

  // Throws DiarizerTimelineError invalidConfiguration "<field> <rule> (got <value>)" for no
  // speaker slot or a negative number of stored frames; a timeline checks it when built.
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;
};

}  // namespace drovan
