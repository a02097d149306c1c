#pragma once

#include <cstdint>
#include <optional>

namespace drovan {

// Speech started or ended at a position of the stream.
struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };

  Kind kind;
  std::int64_t sampleIndex;
  // Present only when the caller asked for seconds.
  std::optional<double> time;

  VadStreamEvent(Kind kind, std::int64_t sampleIndex, std::optional<double> time)
      : kind(kind), sampleIndex(sampleIndex), time(time) {}

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }
};

}  // namespace drovan
