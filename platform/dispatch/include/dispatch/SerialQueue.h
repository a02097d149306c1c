#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "dispatch/DispatchError.h"

namespace dispatch {

// A named serial queue: blocks run one at a time, in submission order, on one worker thread
// owned by the queue. Blocks must not throw; an exception that escapes a block is discarded.
//
// The destructor runs the blocks already submitted with `async`, drops delayed blocks and
// timers that have not yet come due, and joins the worker. It must not run on the queue
// itself. A process-wide queue is best made a function-local static.
class SerialQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const noexcept { return label_; }
  // True when called from a block running on this queue.
  bool isCurrent() const noexcept;

  void async(std::function<void()> block);
  void asyncAfter(Clock::duration delay, std::function<void()> block);
  void asyncAt(Clock::time_point deadline, std::function<void()> block);

  // Runs `block` on the queue and waits for it; returns its value or rethrows its exception.
  // Throws DispatchError(syncOnCurrentQueue) when called from this queue (that would
  // deadlock).
  template <class F>
  auto sync(F&& block) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (isCurrent()) {
      throw DispatchError(DispatchError::Code::syncOnCurrentQueue,
                          "sync() called on the queue \"" + label_ + "\" from itself");
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
    async([&] {
      try {
        if constexpr (std::is_void_v<R>) {
          block();
        } else {
          result.emplace(block());
        }
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
  }

 private:
  struct Delayed {
    Clock::time_point deadline;
    std::uint64_t sequence;
    std::function<void()> block;
    bool operator>(const Delayed& other) const {
      return deadline != other.deadline ? deadline > other.deadline : sequence > other.sequence;
    }
  };

  void run();

  std::string label_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> ready_;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed_;
  std::uint64_t sequence_ = 0;
  bool stopping_ = false;
  std::thread worker_;
  std::thread::id workerId_;
};

}  // namespace dispatch
