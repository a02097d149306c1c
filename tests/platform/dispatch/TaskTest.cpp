/*
 * Checks tasks that run on their own thread and are cancelled cooperatively. Each task has a
 * current token, which isCancelled(), checkCancellation() and sleep() consult without being passed
 * it; CurrentTaskScope installs one on an ordinary thread. A handle gives back the value or error,
 * and dropping it cancels and joins the task. The handler test ties a callback to the time an
 * operation is running.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "dispatch/Task.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(TaskTest, CurrentTaskCancellationIsVisibleInsideTheTask) {
  EXPECT_FALSE(dispatch::Task::isCancelled());
  EXPECT_FALSE(dispatch::Task::hasCurrentToken());
  std::atomic<bool> started{false};
  auto task = dispatch::TaskHandle<int>::run([&] {
    started = true;
    int loops = 0;
    while (!dispatch::Task::isCancelled()) {
      std::this_thread::sleep_for(1ms);
      ++loops;
    }
    // Turns the cancellation that ended the loop into an exception, so value() throws instead of
    // returning the loop count.
    dispatch::Task::checkCancellation();
    return loops;
  });
  while (!started) std::this_thread::yield();
  // Sent after the body has reported its start, so it is the running loop that notices the
  // cancellation.
  task.cancel();
  EXPECT_THROW(task.value(), platform::CancellationError);
  // The outcome can be taken once; asking again is a misuse error, not the same cancellation
  // error.
  EXPECT_THROW(task.value(), dispatch::DispatchError);
}

TEST(TaskTest, ValueAndErrorsComeBack) {
  auto ok = dispatch::TaskHandle<std::string>::run([] { return std::string("done"); });
  EXPECT_EQ(ok.value(), "done");
  auto failing = dispatch::TaskHandle<void>::run([] { throw std::runtime_error("bad"); });
  EXPECT_THROW(failing.value(), std::runtime_error);
}

TEST(TaskTest, DroppingTheHandleCancelsAndJoins) {
  std::atomic<bool> sawCancel{false};
  {
    auto task = dispatch::TaskHandle<void>::run([&] {
      try {
        dispatch::Task::sleep(10s);
      } catch (const platform::CancellationError&) {
        sawCancel = true;
      }
    });
  }
  EXPECT_TRUE(sawCancel);
}

TEST(TaskTest, SleepIsCancellableAndScopesNest) {
  platform::CancellationToken token;
  dispatch::CurrentTaskScope scope(token);
  auto start = Clock::now();
  dispatch::Task::sleep(5ms);
  EXPECT_GE(Clock::now() - start, 5ms);

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  start = Clock::now();
  EXPECT_THROW(dispatch::Task::sleep(10s), platform::CancellationError);
  // A bound far above the 20 ms before the cancel and far below the 10 s asked for, so a slow
  // machine still passes.
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
  {
    platform::CancellationToken inner;
    dispatch::CurrentTaskScope nested(inner);
    // The inner token replaces the outer one, which is already cancelled, and does not inherit its
    // state. Leaving the block brings the outer one back.
    EXPECT_FALSE(dispatch::Task::isCancelled());
  }
  EXPECT_TRUE(dispatch::Task::isCancelled());
  // Already cancelled: throws at once.
  EXPECT_THROW(dispatch::Task::sleep(10s), platform::CancellationError);
}

TEST(TaskTest, CancellationHandlerRunsOnlyWhileTheOperationRuns) {
  platform::CancellationToken token;
  dispatch::CurrentTaskScope scope(token);
  int calls = 0;
  int result = dispatch::withTaskCancellationHandler(
      [&] {
        // Cancels while the operation is running: the handler runs, and the operation still
        // returns its 5.
        token.cancel();
        return 5;
      },
      [&] { ++calls; });
  EXPECT_EQ(result, 5);
  EXPECT_EQ(calls, 1);
  platform::CancellationToken later;
  // The first token is already cancelled, so a fresh one is needed to cancel after the operation
  // has returned.
  dispatch::CurrentTaskScope scope2(later);
  dispatch::withTaskCancellationHandler([] {}, [&] { ++calls; });
  later.cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
