/*
 * Checks that a TimerQueue runs its handlers one at a time and that cancel is a firm boundary:
 * once it returns, the handler is neither running nor due to run again. The one exception is a
 * handler that cancels its own timer, where waiting would deadlock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "urlsession/TimerQueue.h"

namespace {

using namespace std::chrono_literals;
using urlsession::TimerQueue;

TEST(TimerQueueTest, RepeatingAndOneShotTimersRunSeriallyUntilCancelled) {
  TimerQueue queue("com.drovanaudio.download.stall-watchdog");
  std::atomic<int> ticks{0};
  std::atomic<int> once{0};
  std::atomic<int> concurrent{0};
  std::atomic<bool> overlapped{false};
  // A nonzero count on entry means another handler is inside; the 1 ms sleep widens the window in
  // which an overlap would show.
  auto guard = [&] {
    if (concurrent.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(1ms);
    concurrent.fetch_sub(1);
  };
  auto repeating = queue.schedule(20ms, 20ms, [&] {
    guard();
    ++ticks;
  });
  // An interval of 0 makes the timer fire just once.
  queue.schedule(30ms, 0ms, [&] {
    guard();
    ++once;
  });
  std::this_thread::sleep_for(150ms);
  queue.cancel(repeating);
  const int seen = ticks.load();
  // About seven ticks fit into 150 ms; asking for three allows for a slow machine.
  EXPECT_GE(seen, 3);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ticks.load(), seen);  // nothing after cancel returned
  EXPECT_EQ(once.load(), 1);
  EXPECT_FALSE(overlapped.load());
}

TEST(TimerQueueTest, CancelWaitsForARunningHandlerAndMayComeFromIt) {
  TimerQueue queue("test");
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  auto id = queue.schedule(0ms, 0ms, [&] {
    inside = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  queue.cancel(id);
  EXPECT_TRUE(finished.load());

  std::atomic<int> runs{0};
  TimerQueue::TimerID self = 0;
  std::atomic<bool> scheduled{false};
  // The handler spins until schedule has returned, because it reads self, which is assigned only
  // then.
  self = queue.schedule(0ms, 10ms, [&] {
    while (!scheduled) std::this_thread::yield();
    ++runs;
    queue.cancel(self);
  });
  scheduled = true;
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
