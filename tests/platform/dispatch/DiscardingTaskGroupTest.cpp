/*
 * Runs jobs whose results are not collected: waitForAll() joins them and rethrows the first error,
 * and destroying the group cancels and joins what is still running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "dispatch/DiscardingTaskGroup.h"

namespace {

using namespace std::chrono_literals;

TEST(DiscardingTaskGroupTest, RunsJobsAndReportsTheFirstError) {
  std::atomic<int> done{0};
  dispatch::DiscardingTaskGroup group(2);
  for (int i = 0; i < 50; ++i) group.addTask([&] { ++done; });
  group.waitForAll();
  EXPECT_EQ(done.load(), 50);

  std::atomic<bool> sibling{false};
  group.addTask([] { throw std::runtime_error("cleanup failed"); });
  group.addTask([&] {
    try {
      // Nothing but cancellation cuts this sleep short, so the flag shows that the other job's
      // error reached its sibling.
      dispatch::Task::sleep(10s);
    } catch (const platform::CancellationError&) {
      sibling = true;
    }
  });
  EXPECT_THROW(group.waitForAll(), std::runtime_error);
  EXPECT_TRUE(sibling);
  EXPECT_NO_THROW(group.waitForAll());  // the error is reported once
}

TEST(DiscardingTaskGroupTest, OwnerGoingAwayCancelsAndJoins) {
  std::atomic<bool> stopped{false};
  {
    dispatch::DiscardingTaskGroup group;
    group.addTask([&] {
      while (!dispatch::Task::isCancelled()) std::this_thread::sleep_for(1ms);
      stopped = true;
    });
    // Gives the job time to start, so that the group is destroyed while it is looping.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(stopped);
}

}  // namespace
