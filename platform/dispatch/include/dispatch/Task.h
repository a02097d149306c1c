#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "dispatch/DispatchError.h"
#include "platform/CancellationToken.h"
#include "platform/Error.h"

namespace dispatch {

// Cooperative cancellation of "the current task". Every thread has a current cancellation
// token: the one its task, task-group child or CurrentTaskScope installed, or none (then
// nothing is ever cancelled). Code deep inside a long operation asks without being handed a
// token:
//
//   for (auto& chunk : chunks) {
//     dispatch::Task::checkCancellation();   // throws platform::CancellationError
//     ...
//   }
class Task {
 public:
  static bool isCancelled() noexcept;
  static void checkCancellation();
  // The current token; a fresh, never-cancelled token when the thread has none.
  static platform::CancellationToken currentToken();
  static bool hasCurrentToken() noexcept;

  // Sleeps for `duration`, waking early and throwing platform::CancellationError when the
  // current task (or `token`) is cancelled, also when it already is at the call.
  static void sleep(std::chrono::steady_clock::duration duration);
  static void sleep(std::chrono::steady_clock::duration duration,
                    const platform::CancellationToken& token);
};

// Makes `token` the current task's token on this thread for the scope's life; restores the
// previous one after.
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(platform::CancellationToken token);
  ~CurrentTaskScope();
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  std::optional<platform::CancellationToken> previous_;
};

// Runs `operation` with `onCancel` registered on the current task's token: `onCancel` runs
// once, on the cancelling thread, if the task is cancelled while `operation` runs (or at
// once when it already is). `onCancel` must not block. Returns what `operation` returns.
template <class Operation>
auto withTaskCancellationHandler(Operation&& operation, std::function<void()> onCancel)
    -> std::invoke_result_t<Operation&> {
  auto token = Task::currentToken();
  auto id = token.onCancel(std::move(onCancel));
  struct Remove {
    platform::CancellationToken& token;
    std::size_t id;
    ~Remove() {
      if (id != 0) token.removeHandler(id);
    }
  } remove{token, id};
  return operation();
}

// A task running on a thread of its own, with its own cancellation token installed as the
// current one. Unlike an unstructured platform task it is never detached: the handle's
// destructor cancels the task and waits for it, so a task cannot outlive what it uses.
//
//   auto task = dispatch::TaskHandle<int>::run([] { return work(); });
//   int result = task.value();   // waits; rethrows the task's error
template <class T>
class TaskHandle {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // Starts `body` (a callable returning T) at once. `token` defaults to a fresh token; pass
  // `Task::currentToken().child()` to make the task follow its parent's cancellation.
  template <class F>
  static TaskHandle run(F&& body, platform::CancellationToken token = {}) {
    TaskHandle handle;
    handle.state_ = std::make_shared<State>();
    handle.state_->token = token;
    handle.thread_ = std::thread([state = handle.state_, body = std::forward<F>(body)]() mutable {
      CurrentTaskScope scope(state->token);
      std::variant<std::monostate, Value, std::exception_ptr> outcome;
      try {
        if constexpr (std::is_void_v<T>) {
          body();
          outcome.template emplace<1>();
        } else {
          outcome.template emplace<1>(body());
        }
      } catch (...) {
        outcome.template emplace<2>(std::current_exception());
      }
      std::lock_guard lock(state->mutex);
      state->outcome = std::move(outcome);
      state->finished = true;
      state->cv.notify_all();
    });
    return handle;
  }

  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~TaskHandle() { stop(); }

  void cancel() const {
    if (state_) state_->token.cancel();
  }
  bool isCancelled() const { return state_ && state_->token.isCancelled(); }
  bool isFinished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }
  const platform::CancellationToken& token() const { return state_->token; }

  // Waits for the task and returns its value or rethrows its error. Once only: a second call
  // throws DispatchError(alreadyAwaited).
  Value value() {
    if (!state_) {
      throw DispatchError(DispatchError::Code::alreadyAwaited, "The task has no value to give");
    }
    if (thread_.joinable()) thread_.join();
    auto outcome = std::move(state_->outcome);
    state_->outcome.template emplace<0>();
    if (outcome.index() == 2) std::rethrow_exception(std::get<2>(outcome));
    if (outcome.index() == 0) {
      throw DispatchError(DispatchError::Code::alreadyAwaited,
                          "The task's value was already taken");
    }
    return std::move(std::get<1>(outcome));
  }

 private:
  struct State {
    platform::CancellationToken token;
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    std::variant<std::monostate, Value, std::exception_ptr> outcome;
  };

  void stop() noexcept {
    if (thread_.joinable()) {
      state_->token.cancel();
      thread_.join();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace dispatch
