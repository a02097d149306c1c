#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "dispatch/Task.h"
#include "platform/CancellationToken.h"
#include "platform/Error.h"

namespace dispatch {

// How a stream buffers values that the consumer has not taken yet.
struct StreamBuffering {
  enum class Kind {
    unbounded,        // keep everything (no value is ever dropped)
    bufferingOldest,  // keep the first `limit` values; later ones are dropped
    bufferingNewest,  // keep the last `limit` values; the oldest are dropped
    blocking,         // at most `limit` values; yield waits for room (back-pressure)
  };
  Kind kind = Kind::unbounded;
  std::size_t limit = 0;

  static StreamBuffering unbounded() { return {}; }
  static StreamBuffering bufferingOldest(std::size_t n) { return {Kind::bufferingOldest, n}; }
  static StreamBuffering bufferingNewest(std::size_t n) { return {Kind::bufferingNewest, n}; }
  static StreamBuffering blocking(std::size_t n) { return {Kind::blocking, n ? n : 1}; }
};

// An asynchronous stream as a thread-safe channel: producers put values in through the
// Continuation, consumers take them with next() or a range-for, which block until a value
// arrives or the stream ends.
//
//   auto [stream, continuation] = dispatch::AsyncStream<double>::makeStream();
//   producer: continuation.yield(0.5); ... continuation.finish();  // or finish(error)
//   consumer: for (double v : stream) show(v);  // rethrows the finishing error at the end
//
// Values buffered before finish() are still delivered; the finishing error comes after them.
// Copies of a stream (or of a continuation) share the one channel; several consumers may
// take values, each value goes to one of them. When every copy of the stream is gone, or
// cancel() is called, the stream terminates: further yields are refused and the
// onTermination handler runs with `cancelled`.
template <class T>
class AsyncStream {
  struct Channel;

 public:
  enum class Termination { finished, cancelled };
  enum class YieldResult { enqueued, dropped, terminated };

  class Continuation {
   public:
    // Puts a value in. With `blocking` buffering it waits for room; that wait ends with
    // `terminated` when the stream ends, and throws platform::CancellationError when the
    // producing thread's current task is cancelled.
    YieldResult yield(T value) const { return channel_->yield(std::move(value)); }
    void finish() const { channel_->finish(nullptr); }
    void finish(std::exception_ptr error) const { channel_->finish(std::move(error)); }
    // Runs once when the stream ends, from finish() or from the consumer side.
    void onTermination(std::function<void(Termination)> handler) const {
      channel_->setOnTermination(std::move(handler));
    }

   private:
    friend class AsyncStream;
    explicit Continuation(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<Channel> channel_;
  };

  static std::pair<AsyncStream, Continuation> makeStream(
      StreamBuffering buffering = StreamBuffering::unbounded()) {
    auto channel = std::make_shared<Channel>(buffering);
    auto reader = std::shared_ptr<Reader>(new Reader{channel});
    return {AsyncStream(std::move(reader)), Continuation(channel)};
  }

  // The next value, waiting for one; nothing once the stream has finished and is empty;
  // rethrows the finishing error after the buffered values. While waiting, a cancellation
  // of the current task (or of `token`) ends the wait with platform::CancellationError.
  std::optional<T> next() const {
    if (Task::hasCurrentToken()) return next(Task::currentToken());
    return reader_->channel->take(nullptr);
  }
  std::optional<T> next(const platform::CancellationToken& token) const {
    return reader_->channel->take(&token);
  }

  // Ends the stream from the consumer side; buffered values are discarded.
  void cancel() const { reader_->channel->terminate(Termination::cancelled); }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    iterator() = default;
    T& operator*() { return *current_; }
    iterator& operator++() {
      current_ = stream_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const {
      return !current_.has_value() && !other.current_.has_value();
    }

   private:
    friend class AsyncStream;
    explicit iterator(const AsyncStream* stream) : stream_(stream), current_(stream->next()) {}
    const AsyncStream* stream_ = nullptr;
    std::optional<T> current_;
  };

  iterator begin() const { return iterator(this); }
  iterator end() const { return iterator(); }

 private:
  struct Channel : std::enable_shared_from_this<Channel> {
    explicit Channel(StreamBuffering b) : buffering(b) {}

    // A cancellation handler may still run after the waiter has returned, so it holds the
    // channel weakly rather than by address.
    std::function<void()> wakeHandler() {
      return [weak = this->weak_from_this()] {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mutex);
          self->changed.notify_all();
        }
      };
    }

    YieldResult yield(T value) {
      std::unique_lock lock(mutex);
      if (ended) return YieldResult::terminated;
      switch (buffering.kind) {
        case StreamBuffering::Kind::unbounded:
          break;
        case StreamBuffering::Kind::bufferingOldest:
          if (buffer.size() >= buffering.limit) return YieldResult::dropped;
          break;
        case StreamBuffering::Kind::bufferingNewest:
          if (buffering.limit == 0) return YieldResult::dropped;
          if (buffer.size() >= buffering.limit) buffer.pop_front();
          break;
        case StreamBuffering::Kind::blocking:
          if (buffer.size() >= buffering.limit) {
            // Register the wake-up outside the lock: a token that is already cancelled runs
            // the handler at once, and the handler takes the lock.
            lock.unlock();
            auto token = Task::currentToken();
            auto id = token.onCancel(wakeHandler());
            lock.lock();
            changed.wait(lock, [&] {
              return ended || buffer.size() < buffering.limit || token.isCancelled();
            });
            // Safe under our lock: the token never calls handlers while holding its own.
            if (id != 0) token.removeHandler(id);
            if (ended) return YieldResult::terminated;
            if (buffer.size() >= buffering.limit) throw platform::CancellationError();
          }
          break;
      }
      buffer.push_back(std::move(value));
      changed.notify_all();
      return YieldResult::enqueued;
    }

    std::optional<T> take(const platform::CancellationToken* token) {
      std::size_t id = 0;
      if (token) {
        token->checkCancellation();
        id = token->onCancel(wakeHandler());
      }
      std::unique_lock lock(mutex);
      changed.wait(lock,
                   [&] { return !buffer.empty() || ended || (token && token->isCancelled()); });
      std::optional<T> value;
      std::exception_ptr failure;
      bool cancelled = false;
      if (!buffer.empty()) {
        value.emplace(std::move(buffer.front()));
        buffer.pop_front();
        changed.notify_all();
      } else if (ended) {
        failure = error;  // every consumer sees the error once the buffer is drained
      } else {
        cancelled = true;
      }
      lock.unlock();
      if (token && id != 0) token->removeHandler(id);
      if (cancelled) throw platform::CancellationError();
      if (failure) std::rethrow_exception(failure);
      return value;
    }

    void finish(std::exception_ptr failure) {
      std::function<void(Termination)> handler;
      {
        std::lock_guard lock(mutex);
        if (ended) return;
        ended = true;
        error = std::move(failure);
        handler = std::move(onTermination);
        changed.notify_all();
      }
      if (handler) handler(Termination::finished);
    }

    void terminate(Termination reason) {
      std::function<void(Termination)> handler;
      {
        std::lock_guard lock(mutex);
        if (!ended) {
          ended = true;
          handler = std::move(onTermination);
        }
        buffer.clear();
        changed.notify_all();
      }
      if (handler) handler(reason);
    }

    void setOnTermination(std::function<void(Termination)> handler) {
      std::unique_lock lock(mutex);
      if (!ended) {
        onTermination = std::move(handler);
        return;
      }
      lock.unlock();
      // Already over: tell at once, as if it had been set in time.
      if (handler) handler(Termination::finished);
    }

    const StreamBuffering buffering;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> buffer;
    bool ended = false;
    std::exception_ptr error;
    std::function<void(Termination)> onTermination;
  };

  // Held by every copy of the stream; the last copy's end cancels the channel.
  struct Reader {
    std::shared_ptr<Channel> channel;
    ~Reader() { channel->terminate(Termination::cancelled); }
  };

  explicit AsyncStream(std::shared_ptr<Reader> reader) : reader_(std::move(reader)) {}
  std::shared_ptr<Reader> reader_;
};

}  // namespace dispatch
