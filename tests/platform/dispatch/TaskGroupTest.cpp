/*
 * Runs child tasks with a bounded number at once and collects their results through waitForAll()
 * or, one by one, through next(). A child's error cancels its siblings and is rethrown to the
 * waiter. Cancellation also comes from cancelAll() or from the token current around the group, and
 * leaving the group's scope waits for children still running.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "dispatch/TaskGroup.h"

namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, CollectsEveryResultWithinItsWidth) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  dispatch::TaskGroup<int> group(3);
  for (int i = 0; i < 12; ++i) {
    group.addTask([&, i] {
      int now = ++running;
      int seen = peak.load();
      // Raises the peak without losing another child's update. A failed exchange reloads seen:
      // with now 3 and seen 1, if another child stores 2 first, the loop retries against 2; if it
      // stores 3, the loop stops.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --running;
      return i * i;
    });
  }
  auto values = group.waitForAll();
  // Children may finish in any order, so the results are sorted before being compared with the
  // ascending squares.
  std::sort(values.begin(), values.end());
  ASSERT_EQ(values.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(values[i], i * i);
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);
  EXPECT_TRUE(group.isEmpty());
}

TEST(TaskGroupTest, FirstErrorCancelsTheRestAndIsRethrown) {
  std::atomic<int> cancelledChildren{0};
  dispatch::TaskGroup<void> group(3);
  group.addTask([] {
    // With a width of 3, the delay lets both sleepers start before the error is thrown.
    std::this_thread::sleep_for(10ms);
    throw std::runtime_error("part 2 failed");
  });
  for (int i = 0; i < 2; ++i) {
    group.addTask([&] {
      try {
        dispatch::Task::sleep(10s);
      } catch (const platform::CancellationError&) {
        ++cancelledChildren;
        // Passing the cancellation on gives the group further errors, yet waitForAll() must still
        // report the first one.
        throw;
      }
    });
  }
  auto start = std::chrono::steady_clock::now();
  try {
    group.waitForAll();
    FAIL() << "expected the child's error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "part 2 failed");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(cancelledChildren.load(), 2);
  EXPECT_TRUE(group.isCancelled());
}

TEST(TaskGroupTest, RaceTakesTheFirstAndCancelsTheOthers) {
  dispatch::TaskGroup<std::string> group(2);
  group.addTask([] {
    dispatch::Task::sleep(10s);
    return std::string("slow");
  });
  group.addTask([] { return std::string("fast"); });
  auto winner = group.next();
  group.cancelAll();
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, "fast");
  // The slow child was cancelled in its sleep, and its error comes out as the next result. After
  // that the group is empty and next() returns nothing.
  EXPECT_THROW(group.next(), platform::CancellationError);
  EXPECT_FALSE(group.next().has_value());
}

TEST(TaskGroupTest, ParentCancellationReachesChildrenAndLeavingTheScopeWaits) {
  platform::CancellationToken parent;
  // Made current before the group exists and its child is added, so that cancelling the parent
  // reaches the child.
  dispatch::CurrentTaskScope scope(parent);
  std::atomic<bool> finished{false};
  {
    dispatch::TaskGroup<void> group(2);
    group.addTask([&] {
      while (!dispatch::Task::isCancelled()) std::this_thread::sleep_for(1ms);
      finished = true;
    });
    std::this_thread::sleep_for(5ms);
    parent.cancel();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
