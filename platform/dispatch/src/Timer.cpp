/*
 * Turns one-shot queue blocks into a cancellable, repeating timer. Once both schedule and resume
 * have been called, in either order, arm queues a block that calls fire, and fire queues the next
 * tick itself. Blocks share ownership of State, so they stay valid after the Timer is gone. Queued
 * blocks are not withdrawn; the generation number and the cancelled flag, both guarded by the
 * mutex, make outdated ones do nothing.
 */
#include "dispatch/Timer.h"

#include <mutex>
#include <utility>

namespace dispatch {

struct Timer::State {
  SerialQueue* queue;
  std::mutex mutex;
  // Shared so that a call in progress keeps the function alive when cancel or setEventHandler
  // drops it, even from inside the handler.
  std::shared_ptr<std::function<void()>> handler;
  Clock::time_point deadline{};
  std::optional<Clock::duration> interval;
  bool scheduled = false;
  bool resumed = false;
  bool cancelled = false;
  unsigned long generation = 0;  // bumps on every (re)arm; stale queued fires are ignored
};

Timer::Timer(SerialQueue& queue) : state_(std::make_shared<State>()) { state_->queue = &queue; }

Timer::~Timer() { cancel(); }

void Timer::setEventHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->handler = std::make_shared<std::function<void()>>(std::move(handler));
}

void Timer::schedule(Clock::duration delay, std::optional<Clock::duration> interval) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->deadline = Clock::now() + delay;
    state_->interval = (interval && *interval > Clock::duration::zero()) ? interval : std::nullopt;
    state_->scheduled = true;
    // Before resume only the deadline is stored, so the delay counts from schedule: with a 5 s
    // delay and resume 2 s later, the first fire comes 3 s after resume.
    if (!state_->resumed) return;
  }
  arm(state_);
}

void Timer::resume() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled || state_->resumed) return;
    state_->resumed = true;
    if (!state_->scheduled) return;
  }
  arm(state_);
}

void Timer::cancel() {
  std::shared_ptr<std::function<void()>> released;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    ++state_->generation;
    released = std::move(state_->handler);
  }
  // `released` (and what the handler captured) goes away here, outside the lock.
}

bool Timer::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void Timer::arm(const std::shared_ptr<State>& state) {
  Clock::time_point deadline;
  unsigned long generation;
  SerialQueue* queue;
  {
    std::lock_guard lock(state->mutex);
    generation = ++state->generation;
    deadline = state->deadline;
    queue = state->queue;
  }
  queue->asyncAt(deadline, [state, generation] { fire(state, generation); });
}

void Timer::fire(const std::shared_ptr<State>& state, unsigned long generation) {
  std::shared_ptr<std::function<void()>> handler;
  bool again = false;
  Clock::time_point next;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled || generation != state->generation) return;
    handler = state->handler;
    if (state->interval) {
      next = state->deadline + *state->interval;
      auto now = Clock::now();
      // With a 10 s interval and a deadline of 100, firing at 103 gives 110, keeping the rhythm;
      // firing at 125 gives 135, not the missed 110.
      if (next <= now) next = now + *state->interval;
      state->deadline = next;
      again = true;
    }
  }
  // Queued before the handler runs, with the same generation, so a schedule or cancel made inside
  // the handler also outdates this tick.
  if (again) {
    state->queue->asyncAt(next, [state, generation] { fire(state, generation); });
  }
  if (handler && *handler) (*handler)();
}

}  // namespace dispatch
