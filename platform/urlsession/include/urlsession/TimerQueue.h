#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace urlsession {

// A serial queue of one-shot and repeating timers (stall watchdogs and the like). Handlers run one
// at a time on the queue's own thread, started with the first timer.
class TimerQueue {
 public:
  using TimerID = std::uint64_t;
  using Seconds = std::chrono::duration<double>;

  explicit TimerQueue(std::string label);
  // Cancels every timer and waits for a running handler to return.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  const std::string& label() const noexcept { return label_; }

  // Runs `handler` once `delay` from now, then every `interval` when `interval` is above zero.
  TimerID schedule(Seconds delay, Seconds interval, std::function<void()> handler);
  // After this returns the timer's handler is not running (unless `cancel` is called from that
  // very handler) and never runs again. Unknown or finished ids are ignored.
  void cancel(TimerID id);

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::duration interval{};
    std::function<void()> handler;
  };

  void run();

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<TimerID, Timer> timers_;
  TimerID nextId_ = 0;
  TimerID runningId_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace urlsession
