#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ASR/SlidingWindow/SlidingWindowAsrConfig.h"
#include "ASR/SlidingWindow/SlidingWindowTokenUpdate.h"

namespace drovan {

// Which overlapping windows of a live 16 kHz stream are decoded, and the samples they need.
// While audio arrives, a window (left context, chunk, right context) is handed out as soon as
// all of it exists, and the next chunk starts where this one ended. When the stream ends, the
// audio not yet covered is handed out in chunk-long pieces without right context; the last
// piece reaches back so that it holds up to a chunk plus left context of audio. Samples no
// later window can need are dropped after every window, so memory stays bounded however long
// the stream runs.
//
// Positions count from the first sample appended since construction or the last reset().
// Not thread-safe: owned by one recognizer.
class SlidingWindowSchedule {
 public:
  struct Window {
    std::vector<float> samples;
    std::int64_t startSample = 0;
    // The part of the window whose tokens it is responsible for.
    SampleRange center;
    bool isLastChunk = false;

    SampleRange range() const {
      return {startSample, startSample + static_cast<std::int64_t>(samples.size())};
    }
  };

  // Throws SlidingWindowAsrError.invalidConfiguration for a configuration validate() refuses,
  // so every window advances and none exceeds the encoder's input.
  explicit SlidingWindowSchedule(const SlidingWindowAsrConfig& config);

  void append(std::span<const float> samples);
  // The next complete streaming window, already counted as done: a window that fails is not
  // repeated. None while its right context has not fully arrived.
  std::optional<Window> takeStreamingWindow();
  // After the stream ended: the next piece of the audio not yet covered; none when all is.
  std::optional<Window> takeFlushWindow();

  // All audio received since the start or the last reset, in samples.
  std::int64_t receivedSamples() const noexcept {
    return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
  }
  std::int64_t bufferStartIndex() const noexcept { return bufferStartIndex_; }
  std::int64_t nextWindowCenterStart() const noexcept { return nextWindowCenterStart_; }
  std::size_t bufferedSamples() const noexcept { return sampleBuffer_.size(); }

  // Forgets all audio: the next sample is position 0.
  void reset();

 private:
  Window makeWindow(std::int64_t start, std::int64_t end, bool isLastChunk) const;
  void advance(std::int64_t length);

  std::int64_t chunk_;
  std::int64_t left_;
  std::int64_t right_;
  std::vector<float> sampleBuffer_;
  std::int64_t bufferStartIndex_ = 0;
  std::int64_t nextWindowCenterStart_ = 0;
};

}  // namespace drovan
