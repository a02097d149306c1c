/*
 * Checks timers that run their handler on a serial queue. A timer is given a handler and a
 * schedule, and counts down once resumed; cancel() stops it and lets go of the handler. The waits
 * are several times the intervals, so the checks depend on real time but leave room for a slow
 * machine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "dispatch/Timer.h"

namespace {

using namespace std::chrono_literals;

TEST(TimerTest, RepeatingTimerTicksOnItsQueueUntilCancelled) {
  dispatch::SerialQueue queue("com.drovanaudio.download.stall-watchdog");
  std::atomic<int> ticks{0};
  std::atomic<bool> onQueue{true};
  dispatch::Timer timer(queue);
  timer.setEventHandler([&] {
    // The flag starts true and can just be cleared, so one tick off the queue is enough to fail
    // the test.
    if (!queue.isCurrent()) onQueue = false;
    ++ticks;
  });
  timer.schedule(10ms, 10ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks.load(), 0) << "a timer does not fire before resume()";
  timer.resume();
  std::this_thread::sleep_for(120ms);
  timer.cancel();
  queue.sync([] {});  // a tick already queued has run or been skipped
  int atCancel = ticks.load();
  // 120 ms at 10 ms apart allows about 12 ticks; asking for 3 tolerates late wakeups.
  EXPECT_GE(atCancel, 3);
  EXPECT_TRUE(onQueue);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ticks.load(), atCancel);
  EXPECT_TRUE(timer.isCancelled());
}

TEST(TimerTest, OneShotFiresOnceAndCancelReleasesTheHandler) {
  dispatch::SerialQueue queue("test.timer");
  std::atomic<int> fired{0};
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> watch = captured;
  {
    dispatch::Timer oneShot(queue);
    oneShot.setEventHandler([&, captured] { ++fired; });
    // Leaves the handler's copy as the sole owner, so the weak pointer expires exactly when the
    // handler is released.
    captured.reset();
    oneShot.schedule(5ms);
    oneShot.resume();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(fired.load(), 1);
    oneShot.cancel();
    EXPECT_TRUE(watch.expired());
  }

  // Cancelled before its deadline: never fires. Cancelling from inside the handler works.
  dispatch::Timer never(queue);
  // Adds 100 so that a stray firing shows up in the shared count: 101 instead of 1.
  never.setEventHandler([&] { fired += 100; });
  never.schedule(30ms);
  never.resume();
  never.cancel();
  dispatch::Timer self(queue);
  std::atomic<int> selfTicks{0};
  self.setEventHandler([&] {
    ++selfTicks;
    // At 1 ms apart the 80 ms wait would bring many ticks, so a count of 1 shows that the cancel
    // took effect from within.
    self.cancel();
  });
  self.schedule(1ms, 1ms);
  self.resume();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(selfTicks.load(), 1);
}

TEST(TimerTest, RescheduleMovesTheDeadline) {
  dispatch::SerialQueue queue("test.reschedule");
  std::atomic<int> fired{0};
  dispatch::Timer timer(queue);
  timer.setEventHandler([&] { ++fired; });
  timer.schedule(20ms);
  timer.resume();
  timer.schedule(1h);  // the first arming no longer counts
  // Goes well past the first 20 ms deadline, so an arming left in place would have fired.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
