#pragma once

#include <cstdint>
#include <string>

#include "platform/Error.h"

namespace drovan {

// The timeline's error: prediction arrays that do not split into whole frames, and
// configurations the timeline cannot work with.
class DiarizerTimelineError : public platform::Error {
 public:
  enum class Case {
    misalignedFinalizedPredictions,
    misalignedTentativePredictions,
    invalidConfiguration
  };
  static constexpr const char* errorDomain = "DrovanAudio.DiarizerTimelineError";

  static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count,
                                                              std::int64_t speakerCount);
  static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count,
                                                              std::int64_t speakerCount);
  // "Invalid timeline configuration: " + reason.
  static DiarizerTimelineError invalidConfiguration(const std::string& reason);

  Case errorCase() const noexcept { return case_; }
  // The count and speaker count of the misaligned cases (0 for the others).
  std::int64_t count() const noexcept { return count_; }
  std::int64_t speakerCount() const noexcept { return speakerCount_; }

 private:
  DiarizerTimelineError(Case c, std::int64_t count, std::int64_t speakerCount,
                        std::string description);
  Case case_;
  std::int64_t count_;
  std::int64_t speakerCount_;
};

}  // namespace drovan
