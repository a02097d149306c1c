#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "ASR/LFM3/LFM3AudioMelBuffer.h"

namespace drovan {

// The LFM3 front end: 16 kHz mono samples to 128-bin log-mel frames at 100 per second.
// Frames of 400 samples every 160 (no centring), a periodic Hann window, a 400-point real
// transform (201 bins 40 Hz apart), power, a Slaney mel filter bank with area-normalized
// triangles up to 8 kHz, then log10 clipped below at -12, scaled by 0.25 and raised by 1.
// Immutable after creation; copies share the transform tables and may run on any thread.
class LFM3AudioLogMel {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr int windowLength = 400;
  static constexpr int hop = 160;
  static constexpr int frequencyBins = 201;
  static constexpr int bins = LFM3AudioMelBuffer::bins;

  LFM3AudioLogMel();

  // Row-major bins x (sampleRate/2 grid of 201 transform bins) weights, double precision
  // math stored as float.
  static std::vector<float> melFilterBank(int bins, int sampleRate);

  // Frames over `samples` without padding: (n - 400) / 160 + 1 frames for n >= 400, none
  // below.
  LFM3AudioMelBuffer compute(std::span<const float> samples) const;
  // One offline segment, zero-padded at the end to 400 samples or to 400 plus a multiple of
  // 160: always at least one frame.
  LFM3AudioMelBuffer features(std::span<const float> segment) const;
  // The padded length of `count` samples by that rule.
  static std::size_t paddedLength(std::size_t count);

  const std::vector<float>& filters() const;

 private:
  struct Tables;
  std::shared_ptr<const Tables> tables_;
};

}  // namespace drovan
