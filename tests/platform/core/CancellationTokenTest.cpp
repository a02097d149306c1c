/*
 * Exercises cancellation as state shared between copies of a token and passed down from parent to
 * child, never upwards or between siblings. It also checks ancestry queries and the helper that
 * tells cancellation from other errors.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/CancellationToken.h"
#include "platform/Error.h"

namespace {

TEST(CancellationTokenTest, CopiesShareStateAndHandlersRunOnce) {
  platform::CancellationToken token;
  auto copy = token;
  int calls = 0;
  token.onCancel([&] { ++calls; });
  copy.cancel();
  copy.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(calls, 1);
  // A handler added after cancellation runs at once.
  token.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_THROW(token.checkCancellation(), platform::CancellationError);
}

TEST(CancellationTokenTest, ChildFollowsParentButNotTheOtherWay) {
  platform::CancellationToken parent;
  auto a = parent.child();
  auto b = parent.child();
  a.cancel();
  EXPECT_FALSE(parent.isCancelled());
  EXPECT_FALSE(b.isCancelled());
  // Cancelling from another thread shows that the signal crosses threads; the join makes sure it
  // has finished before b is checked.
  std::thread t([&] { parent.cancel(); });
  t.join();
  EXPECT_TRUE(b.isCancelled());

  // Lineage: a copy and every generation of children descend; siblings and parents do not.
  const auto grandchild = a.child();
  const auto copy = parent;
  // Both a and parent are cancelled by now, so ancestry is still answered after cancellation.
  EXPECT_TRUE(grandchild.descendsFrom(parent));
  EXPECT_TRUE(grandchild.descendsFrom(a));
  EXPECT_TRUE(copy.descendsFrom(parent));
  EXPECT_FALSE(grandchild.descendsFrom(b));
  EXPECT_FALSE(parent.descendsFrom(a));
  EXPECT_FALSE(platform::CancellationToken().descendsFrom(parent));
}

TEST(CancellationTokenTest, SharedCancellationTest) {
  platform::CancellationError cancelled;
  platform::Error failure("Test", 3, "failed");
  EXPECT_TRUE(platform::isCancellation(cancelled));
  EXPECT_FALSE(platform::isCancellation(failure));
  EXPECT_FALSE(platform::isCancellation(std::runtime_error("x")));
  // The helper also takes an exception_ptr, so a captured error can be classified without the
  // caller rethrowing it.
  EXPECT_TRUE(platform::isCancellation(std::make_exception_ptr(cancelled)));
  EXPECT_STREQ(failure.what(), "failed");
}

}  // namespace
