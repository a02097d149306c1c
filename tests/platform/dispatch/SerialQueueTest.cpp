/*
 * Checks a queue that runs its blocks one after another, away from the calling thread. async()
 * adds a block, sync() waits for its result or error, and asyncAfter() holds a block until its
 * deadline. Leaving the scope of the queue joins it, which is why the tests read the plain
 * variables written by the blocks after that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "dispatch/SerialQueue.h"

namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsBlocksOneAtATimeInOrder) {
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    dispatch::SerialQueue queue("com.drovanaudio.test.order");
    EXPECT_EQ(queue.label(), "com.drovanaudio.test.order");
    for (int i = 0; i < 200; ++i) {
      queue.async([&, i] {
        // fetch_add returns the count before the addition, so anything but 0 means another block
        // had not finished.
        if (running.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        running.fetch_sub(1);
      });
    }
    // sync waits for everything queued before it.
    EXPECT_EQ(queue.sync([&] { return order.size(); }), 200u);
  }
  EXPECT_FALSE(overlapped);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
}

TEST(SerialQueueTest, SyncRethrowsAndRefusesToDeadlockOnItself) {
  dispatch::SerialQueue queue("test.sync");
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  auto code = queue.sync([&] {
    try {
      // The outer block occupies the queue, so waiting here for another block would never end. The
      // call has to throw instead.
      queue.sync([] {});
    } catch (const dispatch::DispatchError& e) {
      return e.kind();
    }
    // Reached if the nested sync did not throw; this other code then makes the comparison below
    // fail.
    return dispatch::DispatchError::Code::queueStopped;
  });
  EXPECT_EQ(code, dispatch::DispatchError::Code::syncOnCurrentQueue);
  EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
  EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, DelayedBlocksRunInDeadlineOrderAndPendingOnesAreDroppedAtTheEnd) {
  std::vector<int> order;
  std::atomic<bool> lateRan{false};
  {
    dispatch::SerialQueue queue("test.after");
    queue.asyncAfter(60ms, [&] { order.push_back(2); });
    queue.asyncAfter(20ms, [&] { order.push_back(1); });
    // Still pending when the queue is destroyed: it must be dropped, not run early or waited for.
    queue.asyncAfter(1h, [&] { lateRan = true; });
    queue.async([&] { order.push_back(0); });
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(lateRan);
}

}  // namespace
