/*
 * Hands samples from the appending thread to the recognizer's through one vector guarded by one
 * mutex.
 */
#include "ASR/Streaming/StreamingAudioQueue.h"

#include <utility>

#include "ASR/Streaming/StreamingAsrUtils.h"

namespace drovan {

void StreamingAudioQueue::append(const avf::AVAudioPCMBuffer& buffer,
                                 const AudioConverter& converter) {
  std::vector<float> converted;
  // Converted into a local without the lock. The span overload called next takes the mutex itself,
  // and as it is not recursive, holding it here would deadlock.
  StreamingAsrUtils::appendAudio(buffer, converter, converted);
  append(converted);
}

void StreamingAudioQueue::append(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void StreamingAudioQueue::appendSilence(std::size_t count) {
  std::lock_guard lock(mutex_);
  samples_.insert(samples_.end(), count, 0.0f);
}

std::vector<float> StreamingAudioQueue::takeAll() {
  std::lock_guard lock(mutex_);
  // Swapped out rather than copied, so the lock is held briefly however much is queued.
  return std::exchange(samples_, {});
}

std::size_t StreamingAudioQueue::takeInto(std::vector<float>& destination) {
  std::vector<float> taken = takeAll();
  // An empty destination takes over the vector without copying, and its size is then the number
  // moved.
  if (destination.empty()) {
    destination = std::move(taken);
    return destination.size();
  }
  destination.insert(destination.end(), taken.begin(), taken.end());
  return taken.size();
}

void StreamingAudioQueue::restoreFront(std::vector<float> samples) {
  if (samples.empty()) return;
  std::lock_guard lock(mutex_);
  // Older samples go first: restoring 1, 2 while 3 is queued gives 1, 2, 3.
  samples.insert(samples.end(), samples_.begin(), samples_.end());
  samples_ = std::move(samples);
}

std::size_t StreamingAudioQueue::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

void StreamingAudioQueue::clear() {
  std::lock_guard lock(mutex_);
  samples_.clear();
}

}  // namespace drovan
