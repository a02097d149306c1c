#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "Shared/ModelHub/DownloadError.h"
#include "platform/Error.h"
#include "urlsession/HTTPURLResponse.h"

namespace drovan {

// Which failures are worth another attempt, which mean "the work was cancelled", and the
// retry loop every hub transfer runs in.
class RetryPolicy {
 public:
  // A transfer's error together with the delay the server asked for (Retry-After). Only the
  // retry loop sees it; the loop never throws it on.
  class RetryAfterHint : public platform::Error {
   public:
    RetryAfterHint(std::exception_ptr underlying, double retryAfter);
    std::exception_ptr underlying() const { return underlying_; }
    double retryAfter() const { return retryAfter_; }

   private:
    std::exception_ptr underlying_;
    double retryAfter_;
  };

  static constexpr double retryAfterCap = 30.0;

  static bool isTransient(const std::exception_ptr& error);
  static bool isCancellation(const std::exception_ptr& error);

  // Seconds from the response's "Retry-After" (a number, or an HTTP date); none when absent or
  // unreadable; never negative.
  static std::optional<double> retryAfterSeconds(const urlsession::HTTPURLResponse& response);

  // Runs `operation(attempt)` (attempts counted from 1) until it succeeds, fails with an error
  // that is not transient, or `maxAttempts` attempts were made. Waits minBackoff·2^(n−1) seconds
  // between attempts, longer when the server asked (capped at 30 s); the wait ends early with a
  // cancellation error when the current task is cancelled.
  template <class F>
  static auto withRetry(const std::string& description, int maxAttempts, double minBackoff,
                        F&& operation) -> decltype(operation(1)) {
    for (int attempt = 1;; ++attempt) {
      try {
        return operation(attempt);
      } catch (...) {
        afterFailure(std::current_exception(), description, attempt, maxAttempts, minBackoff);
      }
    }
  }

  // Inside a catch block: throws the error being handled on as E::downloadFailed(prefix + its
  // description), the way synthesis downloaders report a failed transfer; a cancellation
  // (also one wrapped in a download error) is rethrown unchanged.
  template <class E>
  [[noreturn]] static void rethrowAs(const std::string& prefix = "") {
    auto failure = std::current_exception();
    if (isCancellation(failure)) std::rethrow_exception(failure);
    throw E::downloadFailed(prefix + errorDescription(failure));
  }

  // Replaces the wait between attempts (tests observe the delays without sleeping); returns the
  // previous replacement. Null restores the real, cancellable sleep.
  using Sleeper = std::function<void(double seconds)>;
  static Sleeper setSleeperForTesting(Sleeper sleeper);

 private:
  // Throws the effective error when no further attempt is due, else logs and waits.
  static void afterFailure(std::exception_ptr error, const std::string& description, int attempt,
                           int maxAttempts, double minBackoff);
};

}  // namespace drovan
