#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Shared/VoiceActivity/VadSegment.h"

namespace drovan {

// How the Canary recognizer cuts audio into model windows and joins their tokens: fixed
// 15 s windows every 12 s for long audio, groups of speech segments for the pause-split
// route, and the seam merge of consecutive windows' tokens. Pure functions of their inputs.
struct CanaryWindowPlan {
  CanaryWindowPlan() = delete;

  // Samples [start, end).
  struct Range {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t length() const noexcept { return end - start; }
    bool operator==(const Range&) const = default;
  };

  // Overlapping windows over `sampleCount` samples: one window for up to 240000 samples,
  // else windows of 240000 started every 192000 samples, the last one ending at the audio's
  // end.
  static std::vector<Range> windows(std::int64_t sampleCount);

  // Speech segments (seconds) as sample ranges grouped into windows of at most 240000
  // samples, silence between grouped segments included. Segment times are truncated toward
  // zero and limited to the audio; a segment whose times are not finite or do not fit a
  // sample index is dropped, and so is one that is empty once limited. A segment that starts
  // before the open window (out of time order) opens a window of its own. A single segment
  // longer than 240000 samples becomes a window of its own.
  static std::vector<Range> speechWindows(std::span<const VadSegment> segments,
                                          std::int64_t sampleCount);

  // `a` followed by `b` without `b`'s copy of the longest run of tokens shared by the last 32
  // of `a` and the first 32 of `b` (and whatever precedes it in `b`); a run shorter than 4
  // joins the lists whole. Among equally long runs the one ending earliest in `a`'s tail
  // wins, then the one ending earliest in `b`'s head. `a` is never shortened.
  static std::vector<std::int32_t> mergeSeam(const std::vector<std::int32_t>& a,
                                             const std::vector<std::int32_t>& b);

  static constexpr std::int64_t windowSamples = 240000;
  static constexpr std::int64_t windowHop = 192000;
  static constexpr std::size_t seamMaxOverlap = 32;
  static constexpr std::size_t seamMinMatch = 4;
};

}  // namespace drovan
