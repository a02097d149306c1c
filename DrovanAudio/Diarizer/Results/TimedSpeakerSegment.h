#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/UUID.h"

namespace drovan {

// One speaker turn of a diarization; each segment gets a fresh random id.
struct TimedSpeakerSegment {
  foundation::UUID id;
  std::string speakerId;
  // The embedding the segment was built from (as the model returned it, not normalised).
  std::vector<float> embedding;
  float startTimeSeconds = 0;
  float endTimeSeconds = 0;
  float qualityScore = 0;

  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                      float endTimeSeconds, float qualityScore)
      : speakerId(std::move(speakerId)),
        embedding(std::move(embedding)),
        startTimeSeconds(startTimeSeconds),
        endTimeSeconds(endTimeSeconds),
        qualityScore(qualityScore) {}

  float durationSeconds() const noexcept { return endTimeSeconds - startTimeSeconds; }
};

}  // namespace drovan
