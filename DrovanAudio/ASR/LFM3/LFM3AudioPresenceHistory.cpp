/*
 * Maintains code counts over a sliding window of frames and derives presence flags from them.
 * record() checks a frame, takes the oldest one out once the ring is full, then counts the new
 * one, so the counts match the frames in the ring. present() only reads those counts.
 */
#include "ASR/LFM3/LFM3AudioPresenceHistory.h"

#include <string>

#include "ASR/LFM3/LFM3AudioError.h"
#include "coreml/Float16.h"

namespace drovan {

void LFM3AudioPresenceHistory::record(std::span<const std::int32_t> frame) {
  if (window < 1) return;
  if (frame.size() < static_cast<std::size_t>(codebooks)) {
    throw LFM3AudioError::processingFailed("presence frame of " + std::to_string(frame.size()) +
                                           " codes");
  }
  // Checked completely before anything changes, since the codes serve as indices below.
  for (int c = 0; c < codebooks; ++c) {
    const std::int32_t code = frame[static_cast<std::size_t>(c)];
    if (code < 0 || code >= entries) {
      throw LFM3AudioError::processingFailed("depth decoder code " + std::to_string(code));
    }
  }
  std::vector<std::int32_t> kept(frame.begin(), frame.begin() + codebooks);
  if (ring.size() >= static_cast<std::size_t>(window)) {
    // In a full ring `head` marks the oldest frame: with window 3, the fourth frame replaces slot
    // 0 and `head` becomes 1.
    auto& oldest = ring[static_cast<std::size_t>(head)];
    for (int c = 0; c < codebooks; ++c) {
      --counts[static_cast<std::size_t>(c * entries + oldest[static_cast<std::size_t>(c)])];
    }
    oldest = std::move(kept);
    head = (head + 1) % window;
  } else {
    ring.push_back(std::move(kept));
  }
  // Reads `frame` because `kept` has been moved from.
  for (int c = 0; c < codebooks; ++c) {
    ++counts[static_cast<std::size_t>(c * entries + frame[static_cast<std::size_t>(c)])];
  }
}

std::vector<std::uint16_t> LFM3AudioPresenceHistory::present() const {
  std::vector<std::uint16_t> flags(counts.size(), 0);
  const std::uint16_t one = coreml::floatToHalf(1.0f);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] > 0) flags[i] = one;
  }
  return flags;
}

}  // namespace drovan
