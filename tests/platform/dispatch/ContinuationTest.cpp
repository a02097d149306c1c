/*
 * Checks a one-time handover between threads: the first resume, with a value or an error, settles
 * the continuation and later ones return false.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "dispatch/Continuation.h"

namespace {

TEST(ContinuationTest, OnlyTheFirstResumeCounts) {
  dispatch::Continuation<int> continuation;
  // The copy captured by the thread shares its state with the one waited on below.
  std::thread worker([continuation] {
    EXPECT_TRUE(continuation.resume(42));
    EXPECT_FALSE(continuation.resume(7));
    EXPECT_FALSE(continuation.resumeThrowing(std::runtime_error("late")));
  });
  EXPECT_EQ(continuation.wait(), 42);
  worker.join();
  // The value was taken by the first wait, so a second wait throws instead of blocking.
  EXPECT_THROW(continuation.wait(), dispatch::DispatchError);
}

TEST(ContinuationTest, ErrorsAndVoid) {
  auto failing = dispatch::Continuation<std::string>();
  failing.resumeThrowing(std::runtime_error("connection lost"));
  EXPECT_THROW(failing.wait(), std::runtime_error);

  auto result = dispatch::withContinuation<void>(
      [](dispatch::Continuation<void> c) { std::thread([c] { c.resume(); }).join(); });
  (void)result;
  dispatch::Continuation<void> done;
  EXPECT_TRUE(done.resume());
  EXPECT_FALSE(done.resume());
  EXPECT_TRUE(done.isResumed());
}

}  // namespace
