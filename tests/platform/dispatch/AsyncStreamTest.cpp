/*
 * Drives a stream from both ends: a continuation yields values and finishes, while the stream
 * hands them out through iteration or next(). Buffered values come out before the end or the error
 * that follows them, and a yield after the end reports terminated. The buffering policy decides
 * what a yield does when the buffer is full: refuse the new value, push out an old one, or wait.
 * Cancelling a token ends one wait and leaves the stream open, whereas destroying the stream
 * terminates it for the producer.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "dispatch/AsyncStream.h"

namespace {

using namespace std::chrono_literals;
using Stream = dispatch::AsyncStream<double>;

TEST(AsyncStreamTest, DeliversAcrossThreadsThenEnds) {
  auto [stream, continuation] = Stream::makeStream();
  // The init capture gives the thread its own copy of the continuation, so the test can still
  // yield through the first one after the join.
  std::thread producer([c = continuation] {
    for (int i = 0; i < 1000; ++i) c.yield(i);
    c.finish();
  });
  std::vector<double> seen;
  for (double v : stream) seen.push_back(v);
  producer.join();
  // Asserted before the loop below, which would index past the end if values were missing.
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_FALSE(stream.next().has_value());
  EXPECT_EQ(continuation.yield(1), Stream::YieldResult::terminated);
}

TEST(AsyncStreamTest, ErrorComesAfterTheBufferedValues) {
  auto [stream, continuation] = Stream::makeStream();
  continuation.yield(0.25);
  continuation.yield(0.5);
  continuation.finish(std::make_exception_ptr(std::runtime_error("decoder failed")));
  continuation.finish();  // a second finish changes nothing
  EXPECT_EQ(stream.next(), 0.25);
  EXPECT_EQ(stream.next(), 0.5);
  // The error takes its turn behind both values. The second finish, which carries no error, must
  // not have turned it into a plain end.
  EXPECT_THROW(stream.next(), std::runtime_error);
}

TEST(AsyncStreamTest, BufferingPolicies) {
  {
    auto [stream, c] = Stream::makeStream(dispatch::StreamBuffering::bufferingOldest(2));
    EXPECT_EQ(c.yield(1), Stream::YieldResult::enqueued);
    EXPECT_EQ(c.yield(2), Stream::YieldResult::enqueued);
    // Both places are taken by 1 and 2, so the newcomer 3 is the one refused.
    EXPECT_EQ(c.yield(3), Stream::YieldResult::dropped);
    c.finish();
    EXPECT_EQ(stream.next(), 1);
    EXPECT_EQ(stream.next(), 2);
    EXPECT_FALSE(stream.next());
  }
  {
    auto [stream, c] = Stream::makeStream(dispatch::StreamBuffering::bufferingNewest(2));
    c.yield(1);
    c.yield(2);
    c.yield(3);
    c.finish();
    // With room for two, yielding 3 pushed out 1, the oldest value, leaving 2 and 3.
    EXPECT_EQ(stream.next(), 2);
    EXPECT_EQ(stream.next(), 3);
  }
  {
    // Blocking: the producer waits for the consumer instead of growing the buffer.
    auto [stream, c] = Stream::makeStream(dispatch::StreamBuffering::blocking(1));
    std::atomic<int> produced{0};
    std::thread producer([&, c = c] {
      for (int i = 0; i < 3; ++i) {
        c.yield(i);
        ++produced;
      }
      c.finish();
    });
    std::this_thread::sleep_for(30ms);
    // The count goes up after yield returns. 0 fills the single place and counts, then yield(1)
    // waits, so the count stays at 1 until the consumer takes something.
    EXPECT_EQ(produced.load(), 1);
    std::vector<double> seen;
    for (double v : stream) seen.push_back(v);
    producer.join();
    EXPECT_EQ(seen, (std::vector<double>{0, 1, 2}));
  }
}

TEST(AsyncStreamTest, ConsumerCancellationAndDroppingTheStream) {
  auto [stream, continuation] = Stream::makeStream();
  std::atomic<int> terminations{0};
  std::atomic<bool> cancelled{false};
  // The handler refers to locals of the test, so they are declared before it is installed and
  // outlive the stream's termination.
  continuation.onTermination([&](Stream::Termination why) {
    ++terminations;
    cancelled = why == Stream::Termination::cancelled;
  });
  platform::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  // Nothing has been yielded, so next() is waiting when the token is cancelled 20 ms later.
  EXPECT_THROW(stream.next(token), platform::CancellationError);
  canceller.join();
  EXPECT_EQ(terminations.load(), 0);  // a cancelled wait does not end the stream
  { auto dropped = std::move(stream); }
  // The stream was moved into an inner block and destroyed at its end, which runs the handler
  // once, with cancelled as the reason.
  EXPECT_EQ(terminations.load(), 1);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(continuation.yield(1), Stream::YieldResult::terminated);
}

TEST(AsyncStreamTest, BlockedProducerSeesItsTaskCancellation) {
  auto [stream, c] = Stream::makeStream(dispatch::StreamBuffering::blocking(1));
  c.yield(1);
  platform::CancellationToken token;
  std::thread producer([&, c = c] {
    // Makes the token current for this thread. yield() takes no token, so this is how the blocked
    // call learns of the cancellation.
    dispatch::CurrentTaskScope scope(token);
    EXPECT_THROW(c.yield(2), platform::CancellationError);
  });
  std::this_thread::sleep_for(20ms);
  token.cancel();
  producer.join();
  // The value buffered before the cancellation is still delivered.
  EXPECT_EQ(stream.next(), 1);
}

}  // namespace
