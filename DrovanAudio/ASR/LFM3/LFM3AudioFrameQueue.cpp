/*
 * Passes frames between two threads through a vector guarded by one mutex, with a condition
 * variable to wake the consumer.
 */
#include "ASR/LFM3/LFM3AudioFrameQueue.h"

#include <utility>

namespace drovan {

void LFM3AudioFrameQueue::push(Frame frame) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(frame));
  }
  wake_.notify_one();
}

void LFM3AudioFrameQueue::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  wake_.notify_one();
}

std::optional<std::vector<LFM3AudioFrameQueue::Frame>> LFM3AudioFrameQueue::next() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !pending_.empty() || finished_; });
  // Finished alone does not end the stream; pending frames go out first.
  if (pending_.empty()) return std::nullopt;
  return std::exchange(pending_, {});
}

}  // namespace drovan
