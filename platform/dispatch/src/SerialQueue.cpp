#include "dispatch/SerialQueue.h"

#include <utility>

namespace dispatch {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  std::lock_guard lock(mutex_);
  worker_ = std::thread([this] { run(); });
  workerId_ = worker_.get_id();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool SerialQueue::isCurrent() const noexcept { return std::this_thread::get_id() == workerId_; }

void SerialQueue::async(std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !isCurrent()) {
      throw DispatchError(DispatchError::Code::queueStopped,
                          "The queue \"" + label_ + "\" is shutting down");
    }
    ready_.push_back(std::move(block));
  }
  wake_.notify_one();
}

void SerialQueue::asyncAfter(Clock::duration delay, std::function<void()> block) {
  asyncAt(Clock::now() + delay, std::move(block));
}

void SerialQueue::asyncAt(Clock::time_point deadline, std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // would never come due before the queue goes away
    delayed_.push(Delayed{deadline, sequence_++, std::move(block)});
  }
  wake_.notify_one();
}

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto now = Clock::now();
    while (!delayed_.empty() && delayed_.top().deadline <= now) {
      // priority_queue::top is const; the element is popped right after the move.
      ready_.push_back(std::move(const_cast<Delayed&>(delayed_.top()).block));
      delayed_.pop();
    }
    if (!ready_.empty()) {
      auto block = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      try {
        if (block) block();
      } catch (...) {
        // Blocks have no one to report to; see the class comment.
      }
      block = nullptr;  // release what the block captured before taking the lock again
      lock.lock();
      continue;
    }
    if (stopping_) break;
    if (delayed_.empty()) {
      wake_.wait(lock);
    } else {
      // A copy: while the lock is released another thread may push and move the heap.
      const auto deadline = delayed_.top().deadline;
      wake_.wait_until(lock, deadline);
    }
  }
  // Delayed work that never came due is released here, on the worker, like everything else.
  while (!delayed_.empty()) {
    auto item = std::move(const_cast<Delayed&>(delayed_.top()));
    delayed_.pop();
    lock.unlock();
    item.block = nullptr;
    lock.lock();
  }
}

}  // namespace dispatch
