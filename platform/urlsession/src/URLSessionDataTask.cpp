/*
 * Tracks one task's state under a mutex and leaves the transfer itself to the engine. Resume and
 * cancel change the state first and call the engine after unlocking, while the waiting methods
 * block until the state is completed.
 */
#include "urlsession/URLSessionDataTask.h"

#include "SessionEngine.h"

namespace urlsession {

URLSessionDataTask::URLSessionDataTask(std::uint64_t identifier, URLRequest request,
                                       std::shared_ptr<URLSessionDataDelegate> delegate,
                                       std::shared_ptr<detail::SessionEngine> engine)
    : identifier_(identifier),
      request_(std::move(request)),
      delegate_(std::move(delegate)),
      engine_(std::move(engine)) {}

URLSessionDataTask::~URLSessionDataTask() = default;

void URLSessionDataTask::resume() {
  {
    std::lock_guard lock(mutex_);
    // A repeated resume, or one after cancel, does nothing, so resume and cancel together enqueue
    // a task at most once.
    if (state_ != State::suspended) return;
    state_ = State::running;
  }
  engine_->enqueue(shared_from_this());
}

void URLSessionDataTask::cancel() {
  bool wasSuspended = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::completed || state_ == State::canceling) return;
    wasSuspended = state_ == State::suspended;
    state_ = State::canceling;
  }
  // Set before the engine is called, so that the thread it wakes already finds the request.
  cancelRequested_ = true;
  if (wasSuspended) {
    // Never started: the session's thread completes it without any request.
    engine_->enqueue(shared_from_this());
  } else {
    engine_->wakeup();
  }
}

URLSessionDataTask::State URLSessionDataTask::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<HTTPURLResponse> URLSessionDataTask::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

std::optional<URLError> URLSessionDataTask::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void URLSessionDataTask::waitUntilCompleted() const {
  std::unique_lock lock(mutex_);
  completed_.wait(lock, [&] { return state_ == State::completed; });
}

bool URLSessionDataTask::waitUntilCompleted(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(mutex_);
  // Returns false if the time runs out first; the task then carries on.
  return completed_.wait_for(lock, timeout, [&] { return state_ == State::completed; });
}

}  // namespace urlsession
