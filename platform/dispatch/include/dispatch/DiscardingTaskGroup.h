#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/Task.h"
#include "platform/CancellationToken.h"

namespace dispatch {

// A task group for work whose results nobody collects: background jobs started and
// forgotten by their owner, who holds the group as a member so that no job outlives it.
// Finished jobs leave nothing behind (memory stays flat however many jobs run). The first
// job error cancels the group and is kept for waitForAll(); later errors are dropped.
// Leaving the group's scope cancels the jobs still running and waits for them.
class DiscardingTaskGroup {
 public:
  explicit DiscardingTaskGroup(std::size_t width = 2)
      : width_(std::max<std::size_t>(1, width)), token_(Task::currentToken().child()) {}

  ~DiscardingTaskGroup() {
    {
      std::lock_guard lock(mutex_);
      if (running_ + pending_.size() > 0) token_.cancel();
      closing_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  DiscardingTaskGroup(const DiscardingTaskGroup&) = delete;
  DiscardingTaskGroup& operator=(const DiscardingTaskGroup&) = delete;

  // Queues a job (a callable returning nothing); it runs with the group's token current.
  void addTask(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(job));
      if (workers_.size() < width_ && pending_.size() > idle_) {
        workers_.emplace_back([this] { work(); });
      }
    }
    wake_.notify_all();
  }

  // Waits until every job added so far has finished; rethrows the first job error.
  void waitForAll() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_.empty() && running_ == 0; });
    if (firstError_) std::rethrow_exception(std::exchange(firstError_, nullptr));
  }

  void cancelAll() { token_.cancel(); }
  bool isCancelled() const { return token_.isCancelled(); }
  const platform::CancellationToken& token() const { return token_; }

 private:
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
      ++running_;
      lock.unlock();
      std::exception_ptr error;
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
      job = nullptr;
      if (error && !platform::isCancellation(error)) token_.cancel();
      lock.lock();
      --running_;
      if (error && !firstError_) firstError_ = error;
      done_.notify_all();
    }
  }

  const std::size_t width_;
  platform::CancellationToken token_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> pending_;
  std::vector<std::thread> workers_;
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
  std::exception_ptr firstError_;
  bool closing_ = false;
};

}  // namespace dispatch
