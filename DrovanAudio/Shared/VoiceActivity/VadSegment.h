#pragma once

#include <cstdint>

namespace drovan {

// One speech segment of a signal, in seconds; the end is exclusive.
struct VadSegment {
  double startTime;
  double endTime;

  VadSegment(double startTime, double endTime) : startTime(startTime), endTime(endTime) {}

  double duration() const { return endTime - startTime; }
  std::int64_t startSample(int sampleRate) const {
    return static_cast<std::int64_t>(startTime * sampleRate);
  }
  std::int64_t endSample(int sampleRate) const {
    return static_cast<std::int64_t>(endTime * sampleRate);
  }
  std::int64_t sampleCount(int sampleRate) const {
    return endSample(sampleRate) - startSample(sampleRate);
  }
};

}  // namespace drovan
