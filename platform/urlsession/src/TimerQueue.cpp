/*
 * Runs delayed and repeating handlers one at a time on a single worker thread, which is started
 * when the first timer is scheduled. The timers, the id of the running handler and the stop flag
 * are shared under one mutex. The worker sleeps on the condition variable until the earliest due
 * time, and a cancelling thread waits on it for a handler in progress to return.
 */
#include "urlsession/TimerQueue.h"

#include <utility>

namespace urlsession {

TimerQueue::TimerQueue(std::string label) : label_(std::move(label)) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    timers_.clear();
  }
  changed_.notify_all();
  // Joined after the lock is released, because the worker must take the mutex again to leave its
  // loop.
  if (worker_.joinable()) worker_.join();
}

TimerQueue::TimerID TimerQueue::schedule(Seconds delay, Seconds interval,
                                         std::function<void()> handler) {
  using Clock = std::chrono::steady_clock;
  Timer timer;
  timer.due = Clock::now() +
              std::chrono::duration_cast<Clock::duration>(delay.count() > 0 ? delay : Seconds(0));
  if (interval.count() > 0) {
    timer.interval = std::chrono::duration_cast<Clock::duration>(interval);
  }
  timer.handler = std::move(handler);
  TimerID id;
  {
    std::lock_guard lock(mutex_);
    id = ++nextId_;
    timers_.emplace(id, std::move(timer));
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  changed_.notify_all();
  return id;
}

void TimerQueue::cancel(TimerID id) {
  std::unique_lock lock(mutex_);
  timers_.erase(id);
  // A handler that cancels from the worker thread must not wait: runningId_ changes only after
  // that handler returns.
  if (std::this_thread::get_id() == worker_.get_id()) return;
  changed_.wait(lock, [&] { return runningId_ != id; });
}

void TimerQueue::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = timers_.begin();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due < next->second.due) next = it;
    }
    if (const auto due = next->second.due; std::chrono::steady_clock::now() < due) {
      // A copy: the timer may be cancelled (and freed) while this waits.
      changed_.wait_until(lock, due);
      continue;
    }
    const TimerID id = next->first;
    // Copied because the stored timer may be erased while the handler runs unlocked.
    auto handler = next->second.handler;
    if (next->second.interval.count() > 0) {
      // Counted from the old due time, so lateness does not add up: with a 10 s interval, a timer
      // due at 100 s but run at 103 s is next due at 110 s.
      next->second.due += next->second.interval;
    } else {
      timers_.erase(next);
    }
    runningId_ = id;
    lock.unlock();
    try {
      handler();
    } catch (...) {
      // A handler's failure is its own; the queue keeps serving the other timers.
    }
    lock.lock();
    runningId_ = 0;
    changed_.notify_all();
  }
}

}  // namespace urlsession
