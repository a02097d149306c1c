/*
 * Serves audio samples from a vector that the object owns, through the interface shared by sample
 * sources.
 */
#pragma once

#include <algorithm>
#include <vector>

#include "Shared/Audio/AudioSampleSource.h"

namespace drovan {

// Samples served from memory.
class ArrayAudioSampleSource : public AudioSampleSource {
 public:
  // Taken by value and moved, so a caller that moves its vector in avoids copying the samples.
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

  const std::vector<float>& samples() const { return samples_; }
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  void copySamples(std::span<float> destination, std::int64_t offset,
                   std::int64_t count) const override {
    // The copy runs only for a positive count, so a zero or negative result leaves `destination`
    // untouched.
    const std::int64_t n = copyCount(sampleCount(), destination.size(), offset, count);
    if (n > 0) std::copy_n(samples_.begin() + offset, n, destination.begin());
  }

 private:
  std::vector<float> samples_;
};

}  // namespace drovan
