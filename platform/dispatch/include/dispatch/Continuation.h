#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "dispatch/DispatchError.h"

namespace dispatch {

// A one-shot hand-over of a value or an error from whoever finishes some work (a callback
// on another thread) to the thread that waits for it. Copies share one state.
//
//   dispatch::Continuation<Response> continuation;
//   startTransfer([continuation](Response r) { continuation.resume(std::move(r)); });
//   Response response = continuation.wait();
//
// Only the first resume counts: it returns true; every later resume returns false and
// changes nothing. `wait` blocks until the resume, then returns the value or rethrows the
// error; the result can be taken once (a second wait throws DispatchError).
template <class T>
class Continuation {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  Continuation() : state_(std::make_shared<State>()) {}

  template <class U = T>
  requires(!std::is_void_v<U>) bool resume(U value) const {
    return settle(Outcome(std::in_place_index<1>, std::move(value)));
  }
  template <class U = T>
  requires std::is_void_v<U>
  bool resume() const { return settle(Outcome(std::in_place_index<1>)); }
  bool resume(std::exception_ptr error) const {
    return settle(Outcome(std::in_place_index<2>, std::move(error)));
  }
  template <class E>
  bool resumeThrowing(E error) const {
    return resume(std::make_exception_ptr(std::move(error)));
  }

  bool isResumed() const {
    std::lock_guard lock(state_->mutex);
    return state_->resumed;
  }

  Value wait() const {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->resumed; });
    if (state_->taken) {
      throw DispatchError(DispatchError::Code::alreadyAwaited,
                          "The continuation's result was already taken");
    }
    state_->taken = true;
    Outcome outcome = std::move(state_->outcome);
    lock.unlock();
    if (outcome.index() == 2) std::rethrow_exception(std::get<2>(outcome));
    return std::move(std::get<1>(outcome));
  }

 private:
  using Outcome = std::variant<std::monostate, Value, std::exception_ptr>;
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool resumed = false;
    bool taken = false;
    Outcome outcome;
  };

  bool settle(Outcome outcome) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->resumed) return false;
      state_->resumed = true;
      state_->outcome = std::move(outcome);
    }
    state_->cv.notify_all();
    return true;
  }

  std::shared_ptr<State> state_;
};

// Creates a continuation, hands it to `body` (which arranges for it to be resumed, maybe on
// another thread) and waits for the result.
template <class T, class Body>
typename Continuation<T>::Value withContinuation(Body&& body) {
  Continuation<T> continuation;
  body(continuation);
  return continuation.wait();
}

}  // namespace dispatch
