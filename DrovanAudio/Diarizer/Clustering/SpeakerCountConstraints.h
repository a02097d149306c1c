#pragma once

#include <optional>

namespace drovan {

// The caller's speaker-count wishes resolved against the number of embeddings.
struct SpeakerCountConstraints {
  std::optional<int> numSpeakers;
  int minSpeakers = 1;
  int maxSpeakers = 1;

  // Bounds clamped to the item count (at least 1 each); a minimum above the maximum is lowered
  // to it with a warning. numSpeakers is the common value when the bounds meet.
  static SpeakerCountConstraints resolve(int itemCount, std::optional<int> numSpeakers,
                                         std::optional<int> minSpeakers,
                                         std::optional<int> maxSpeakers);
  friend bool operator==(const SpeakerCountConstraints&, const SpeakerCountConstraints&) = default;
};

}  // namespace drovan
