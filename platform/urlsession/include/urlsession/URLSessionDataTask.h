#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "urlsession/HTTPURLResponse.h"
#include "urlsession/URLError.h"
#include "urlsession/URLRequest.h"
#include "urlsession/URLSessionDataDelegate.h"

namespace urlsession {

namespace detail {
class SessionEngine;
struct Transfer;
}  // namespace detail

// One request of a session, created suspended by `URLSession::dataTask`. Thread-safe: any
// thread may resume, cancel, wait for or inspect it.
class URLSessionDataTask : public std::enable_shared_from_this<URLSessionDataTask> {
 public:
  enum class State { running, suspended, canceling, completed };

  ~URLSessionDataTask();
  URLSessionDataTask(const URLSessionDataTask&) = delete;
  URLSessionDataTask& operator=(const URLSessionDataTask&) = delete;

  std::uint64_t taskIdentifier() const noexcept { return identifier_; }
  const URLRequest& originalRequest() const noexcept { return request_; }

  // Starts the transfer; does nothing once it has started or ended.
  void resume();
  // Ends the transfer with `URLError::Code::cancelled` (the delegate still gets `didComplete`);
  // does nothing once it has completed. Returns at once; safe from any thread and from the
  // task's own callbacks.
  void cancel();

  State state() const;
  // The final response, once its header fields have arrived.
  std::optional<HTTPURLResponse> response() const;
  // The error the task completed with; none while running or after success.
  std::optional<URLError> error() const;
  // Body bytes received so far (the figure a stall watchdog samples), and the body length the
  // response announced (-1 when unknown or before the response).
  std::int64_t countOfBytesReceived() const noexcept { return bytesReceived_.load(); }
  std::int64_t countOfBytesExpectedToReceive() const noexcept { return bytesExpected_.load(); }

  // Blocks until the task has completed and its delegate's `didComplete` has returned.
  void waitUntilCompleted() const;
  // As above with a limit; false when the task is still running.
  bool waitUntilCompleted(std::chrono::steady_clock::duration timeout) const;

 private:
  friend class URLSession;
  friend class detail::SessionEngine;

  URLSessionDataTask(std::uint64_t identifier, URLRequest request,
                     std::shared_ptr<URLSessionDataDelegate> delegate,
                     std::shared_ptr<detail::SessionEngine> engine);

  const std::uint64_t identifier_;
  const URLRequest request_;
  std::shared_ptr<URLSessionDataDelegate> delegate_;  // released on completion
  std::shared_ptr<detail::SessionEngine> engine_;

  mutable std::mutex mutex_;
  mutable std::condition_variable completed_;
  State state_ = State::suspended;
  std::optional<HTTPURLResponse> response_;
  std::optional<URLError> error_;

  std::atomic<bool> cancelRequested_{false};
  std::atomic<std::int64_t> bytesReceived_{0};
  std::atomic<std::int64_t> bytesExpected_{-1};

  // Touched only by the session's thread.
  std::unique_ptr<detail::Transfer> transfer_;
};

}  // namespace urlsession
