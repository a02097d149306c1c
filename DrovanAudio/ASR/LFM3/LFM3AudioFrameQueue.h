#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace drovan {

// Hands generated audio frames (12 codec codes each) from the generation loop to the one
// decoding task of a synthesis, so that generation and waveform synthesis overlap.
//
// The producer calls push() per frame and finish() once at the end; the single consumer calls
// next(), which blocks until frames are pending or the stream is finished. Every frame pushed
// before finish() is returned exactly once, in order. Thread-safe; only one consumer may wait.
class LFM3AudioFrameQueue {
 public:
  using Frame = std::vector<std::int32_t>;

  LFM3AudioFrameQueue() = default;
  LFM3AudioFrameQueue(const LFM3AudioFrameQueue&) = delete;
  LFM3AudioFrameQueue& operator=(const LFM3AudioFrameQueue&) = delete;

  void push(Frame frame);
  // Marks the end of the stream; frames still pending are returned by the next next().
  void finish();
  // All frames pending since the last call, or nothing once finished and drained.
  std::optional<std::vector<Frame>> next();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Frame> pending_;
  bool finished_ = false;
};

}  // namespace drovan
