#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dispatch/Task.h"
#include "platform/CancellationToken.h"
#include "platform/UsableCpus.h"

namespace dispatch {

// A group of child tasks returning T, run on a small pool of threads owned by the group.
// Children run with the group's token as their current task token; the group's token is a
// child of the creating thread's current token, so cancelling the parent task cancels the
// group.
//
//   dispatch::TaskGroup<Part> group(3);
//   for (auto& part : parts) group.addTask([&, part] { return fetch(part); });
//   auto done = group.waitForAll();   // first error cancels the rest and is rethrown
//
// Results come in completion order. Leaving the group's scope cancels the children still
// running and waits for them (nothing outlives the group).
template <class T>
class TaskGroup {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // The default width: the CPUs the process may use, at least 2.
  static std::size_t defaultWidth() { return std::max<std::size_t>(2, platform::usableCpuCount()); }

  explicit TaskGroup(std::size_t width = defaultWidth())
      : width_(std::max<std::size_t>(1, width)), token_(Task::currentToken().child()) {}

  ~TaskGroup() {
    {
      std::lock_guard lock(mutex_);
      if (outstanding_ > 0) token_.cancel();
      closing_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues a child task (a callable returning T). It starts as soon as a pool thread is free;
  // a child added after cancelAll() still runs, with its token already cancelled.
  template <class F>
  void addTask(F&& body) {
    std::function<Outcome()> job = [body = std::forward<F>(body)]() mutable -> Outcome {
      try {
        if constexpr (std::is_void_v<T>) {
          body();
          return Outcome(std::in_place_index<0>);
        } else {
          return Outcome(std::in_place_index<0>, body());
        }
      } catch (...) {
        return Outcome(std::in_place_index<1>, std::current_exception());
      }
    };
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(job));
      ++outstanding_;
      if (workers_.size() < width_ && pending_.size() > idle_) {
        workers_.emplace_back([this] { work(); });
      }
    }
    wake_.notify_all();
  }

  // The next finished child's value, waiting for one; rethrows that child's error (without
  // cancelling the others); nothing when no child is left.
  std::optional<Value> next() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !finished_.empty() || outstanding_ == 0; });
    if (finished_.empty()) return std::nullopt;
    Outcome outcome = std::move(finished_.front());
    finished_.pop_front();
    --outstanding_;
    lock.unlock();
    if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
    return std::move(std::get<0>(outcome));
  }

  // Waits for every child and returns their values in completion order. The first child
  // error cancels the group, waits for the remaining children, and is rethrown.
  std::vector<Value> waitForAll() {
    std::vector<Value> values;
    std::exception_ptr first;
    for (;;) {
      try {
        auto value = next();
        if (!value) break;
        if (!first) values.push_back(std::move(*value));
      } catch (...) {
        if (!first) {
          first = std::current_exception();
          cancelAll();
        }
      }
    }
    if (first) std::rethrow_exception(first);
    return values;
  }

  void cancelAll() { token_.cancel(); }
  bool isCancelled() const { return token_.isCancelled(); }
  bool isEmpty() const {
    std::lock_guard lock(mutex_);
    return outstanding_ == 0;
  }
  const platform::CancellationToken& token() const { return token_; }

 private:
  using Outcome = std::variant<Value, std::exception_ptr>;

  void work() {
    CurrentTaskScope scope(token_);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !pending_.empty() || closing_; });
      --idle_;
      if (pending_.empty()) return;
      auto job = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      Outcome outcome = job();
      job = nullptr;
      lock.lock();
      finished_.push_back(std::move(outcome));
      done_.notify_all();
    }
  }

  const std::size_t width_;
  platform::CancellationToken token_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<Outcome()>> pending_;
  std::deque<Outcome> finished_;
  std::vector<std::thread> workers_;
  std::size_t outstanding_ = 0;  // added and not yet handed out by next()
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace dispatch
