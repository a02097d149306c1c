/*
 * Keeps one optional cancellation token per thread, which CurrentTaskScope installs and later
 * restores, so nested calls can poll or sleep without being passed it. On a thread with no token,
 * isCancelled is false and sleep is a plain wait that nothing cuts short.
 */
#include "dispatch/Task.h"

namespace dispatch {

namespace {
thread_local std::optional<platform::CancellationToken> currentTaskToken;
}  // namespace

bool Task::isCancelled() noexcept { return currentTaskToken && currentTaskToken->isCancelled(); }

void Task::checkCancellation() {
  if (isCancelled()) throw platform::CancellationError();
}

platform::CancellationToken Task::currentToken() {
  if (currentTaskToken) return *currentTaskToken;
  return platform::CancellationToken();
}

bool Task::hasCurrentToken() noexcept { return currentTaskToken.has_value(); }

void Task::sleep(std::chrono::steady_clock::duration duration) {
  if (!currentTaskToken) {
    std::this_thread::sleep_for(duration);
    return;
  }
  sleep(duration, *currentTaskToken);
}

void Task::sleep(std::chrono::steady_clock::duration duration,
                 const platform::CancellationToken& token) {
  token.checkCancellation();
  // Shared with the cancel handler, which may still be running on another thread after we
  // have returned.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };
  auto waiter = std::make_shared<Waiter>();
  auto id = token.onCancel([waiter] {
    // Setting the flag under the mutex keeps the wake-up from falling between the sleeper's test
    // of `woken` and its wait.
    std::lock_guard lock(waiter->mutex);
    waiter->woken = true;
    waiter->cv.notify_all();
  });
  {
    std::unique_lock lock(waiter->mutex);
    waiter->cv.wait_until(lock, std::chrono::steady_clock::now() + duration,
                          [&] { return waiter->woken; });
  }
  if (id != 0) token.removeHandler(id);
  // Both a timeout and a cancel end the wait normally; this check turns the cancel into an
  // exception.
  token.checkCancellation();
}

// Scopes on a thread must end in reverse order of creation, since each one puts back the token it
// found.
CurrentTaskScope::CurrentTaskScope(platform::CancellationToken token)
    : previous_(std::move(currentTaskToken)) {
  currentTaskToken = std::move(token);
}

CurrentTaskScope::~CurrentTaskScope() { currentTaskToken = std::move(previous_); }

}  // namespace dispatch
