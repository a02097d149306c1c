/*
 * Plans which samples each recognition pass covers and joins the tokens of neighbouring passes.
 * Long audio goes through windows(), whose overlap makes consecutive token lists repeat each
 * other, and mergeSeam() removes that repetition. speechWindows() instead packs detected speech
 * into groups. All three work only on their arguments and share just the size constants.
 */
#include "ASR/Canary/CanaryWindowPlan.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace drovan {
namespace {

// A time in seconds as a sample index truncated toward zero; nothing when the product is
// not finite or lies outside what a sample index can hold.
std::optional<std::int64_t> sampleIndex(double seconds) {
  const double samples = seconds * 16000.0;
  constexpr double limit = 9.0e18;  // below 2^63
  // The range is checked before the cast because converting a double that does not fit the integer
  // type is undefined behaviour.
  if (!std::isfinite(samples) || samples >= limit || samples <= -limit) return std::nullopt;
  return static_cast<std::int64_t>(samples);
}

}  // namespace

std::vector<CanaryWindowPlan::Range> CanaryWindowPlan::windows(std::int64_t sampleCount) {
  const std::int64_t n = std::max<std::int64_t>(0, sampleCount);
  // Zero or negative counts give the single empty range {0, 0}, so the plan is never empty.
  if (n <= windowSamples) return {{0, n}};
  std::vector<Range> plan;
  for (std::int64_t start = 0;; start += windowHop) {
    plan.push_back({start, std::min(start + windowSamples, n)});
    // Stopping once a full window reaches the end avoids a further window holding only audio
    // already covered. For 500000 samples the plan is [0, 240000), [192000, 432000), [384000,
    // 500000).
    if (start + windowSamples >= n) break;
  }
  return plan;
}

std::vector<CanaryWindowPlan::Range> CanaryWindowPlan::speechWindows(
    std::span<const VadSegment> segments, std::int64_t sampleCount) {
  const std::int64_t n = std::max<std::int64_t>(0, sampleCount);
  std::vector<Range> groups;
  std::optional<Range> open;
  for (const auto& segment : segments) {
    const auto start = sampleIndex(segment.startTime);
    const auto end = sampleIndex(segment.endTime);
    if (!start || !end) continue;
    // Only the start is raised to 0. A segment wholly before the audio keeps a negative end and is
    // dropped by the next check.
    const Range range{std::clamp<std::int64_t>(*start, 0, n), std::min(*end, n)};
    if (range.start >= range.end) continue;
    // The limit is measured from the group's start to the new segment's end, so pauses count. With
    // [0, 160000) open, [176000, 232000) joins, while [176000, 256000) starts a new group.
    if (open && range.start >= open->start && range.end - open->start <= windowSamples) {
      // Taking the maximum keeps a segment nested inside the group from shortening it.
      open->end = std::max(open->end, range.end);
      continue;
    }
    if (open) groups.push_back(*open);
    open = range;
  }
  if (open) groups.push_back(*open);
  return groups;
}

std::vector<std::int32_t> CanaryWindowPlan::mergeSeam(const std::vector<std::int32_t>& a,
                                                      const std::vector<std::int32_t>& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const std::size_t tailLength = std::min(seamMaxOverlap, a.size());
  const std::size_t headLength = std::min(seamMaxOverlap, b.size());
  const std::int32_t* tail = a.data() + (a.size() - tailLength);
  const std::int32_t* head = b.data();

  // run[j + 1]: length of the common run ending at tail[i] and head[j].
  std::vector<std::size_t> previous(headLength + 1, 0), current(headLength + 1, 0);
  std::size_t best = 0, headEnd = 0;
  for (std::size_t i = 0; i < tailLength; ++i) {
    for (std::size_t j = 0; j < headLength; ++j) {
      // A match extends the run that ended one token earlier in both lists; a mismatch resets it.
      // Two rows suffice because each step reads only the previous one, and index 0 stays 0 as the
      // border.
      current[j + 1] = tail[i] == head[j] ? previous[j] + 1 : 0;
      if (current[j + 1] > best) {
        best = current[j + 1];
        headEnd = j + 1;
      }
    }
    std::swap(previous, current);
  }
  std::vector<std::int32_t> merged = a;
  // If a ends in 5 6 7 8 and b is 9 5 6 7 8 10, best is 4 and headEnd is 5, so only 10 is
  // appended. With a run of 3, skip is 0 and all of b follows.
  const std::size_t skip = best < seamMinMatch ? 0 : headEnd;
  merged.insert(merged.end(), b.begin() + static_cast<std::ptrdiff_t>(skip), b.end());
  return merged;
}

}  // namespace drovan
