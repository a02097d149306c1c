#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "dispatch/SerialQueue.h"

namespace dispatch {

// A one-shot or repeating timer whose handler runs on a serial queue, in the manner of a
// dispatch timer source: set the handler, schedule, then resume to arm it; cancel to stop it.
//
//   Timer timer(queue);
//   timer.setEventHandler([weak] { if (auto self = weak.lock()) self->checkForStall(); });
//   timer.schedule(window, window);   // first after `window`, then every `window`
//   timer.resume();
//
// After `cancel()` returns no new handler call starts (one already running on the queue
// finishes) and the handler, with what it captured, is released. Scheduling again re-arms
// the timer from the new deadline. A repeating timer that falls behind does not fire a burst
// of missed ticks: the next tick is one interval after the late one. The destructor cancels.
// The queue must outlive the timer's handler calls (it may be destroyed before the Timer
// object itself).
class Timer {
 public:
  using Clock = SerialQueue::Clock;

  explicit Timer(SerialQueue& queue);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void setEventHandler(std::function<void()> handler);
  // First fire `delay` from now, then every `interval` when one is given (a zero or negative
  // interval makes a one-shot timer).
  void schedule(Clock::duration delay, std::optional<Clock::duration> interval = std::nullopt);
  void resume();
  void cancel();
  bool isCancelled() const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  static void fire(const std::shared_ptr<State>& state, unsigned long generation);

  std::shared_ptr<State> state_;
};

}  // namespace dispatch
