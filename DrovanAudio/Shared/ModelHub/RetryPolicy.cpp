/*
 * Decides whether a failed hub transfer gets another attempt and how long to wait before it.
 * withRetry calls afterFailure from its catch block: afterFailure strips a RetryAfterHint off the
 * error, asks isTransient, and either throws, which ends the loop, or waits and returns, which
 * starts the next attempt. retryAfterSeconds turns a response header into the kind of delay such a
 * hint carries. The replaceable sleeper is process-wide state behind one mutex.
 */
#include "Shared/ModelHub/RetryPolicy.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/HubLog.h"
#include "dispatch/Task.h"
#include "urlsession/URLError.h"

namespace drovan {
namespace {

std::mutex& sleeperMutex() {
  static std::mutex m;
  return m;
}
// Touch the slot only with sleeperMutex held.
RetryPolicy::Sleeper& sleeperSlot() {
  static RetryPolicy::Sleeper s;
  return s;
}

// Separates the transfer's own error from the server's delay. This must happen before
// classification, since isTransient has no branch for a hint and would call it permanent.
std::exception_ptr unwrapHint(const std::exception_ptr& error, double* serverDelay) {
  try {
    std::rethrow_exception(error);
  } catch (const RetryPolicy::RetryAfterHint& hint) {
    if (serverDelay) *serverDelay = hint.retryAfter();
    return hint.underlying();
  } catch (...) {
    if (serverDelay) *serverDelay = 0;
    return error;
  }
}

std::string format1(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

}  // namespace

// The base class is initialized before the members, so the description is taken before
// `underlying` is moved from. A negative or NaN delay becomes 0, which keeps NaN out of the min
// and max in afterFailure.
RetryPolicy::RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : platform::Error("DrovanAudio.RetryPolicy.RetryAfterHint", 0, errorDescription(underlying)),
      underlying_(std::move(underlying)),
      retryAfter_(retryAfter < 0 || std::isnan(retryAfter) ? 0 : retryAfter) {}

bool RetryPolicy::isTransient(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const urlsession::URLError& e) {
    using C = urlsession::URLError::Code;
    switch (e.urlErrorCode()) {
      case C::timedOut:
      case C::cannotFindHost:
      case C::cannotConnectToHost:
      case C::networkConnectionLost:
      case C::dnsLookupFailed:
      case C::resourceUnavailable:
      case C::notConnectedToInternet:
      case C::secureConnectionFailed:
        return true;
      default:
        return false;
    }
  } catch (const DownloadError& e) {
    switch (e.errorCase()) {
      case DownloadError::Case::rateLimited:
      case DownloadError::Case::stalled:
      // A file of the wrong size, as StreamingDownloadDelegate reports it, is worth fetching
      // again.
      case DownloadError::Case::invalidArtifact:
        return true;
      case DownloadError::Case::downloadFailed:
        // Only server-side statuses qualify: 503 is retried, 404 is not.
        return e.underlyingDomain() == "HTTP" && e.underlyingCode() >= 500 &&
               e.underlyingCode() <= 599;
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

bool RetryPolicy::isCancellation(const std::exception_ptr& error) {
  // Walk the chain of wrapped errors; a depth bound stands in for the cycle check, since a
  // chain built from values cannot loop back on itself.
  std::exception_ptr current = error;
  // Each layer is tested before it is unwrapped. A DownloadError without an underlying error makes
  // `current` null, which ends the loop with false.
  for (int depth = 0; current && depth < 64; ++depth) {
    if (platform::isCancellation(current)) return true;
    try {
      std::rethrow_exception(current);
    } catch (const DownloadError& e) {
      current = e.underlying();
    } catch (const RetryAfterHint& e) {
      current = e.underlying();
    } catch (...) {
      return false;
    }
  }
  return false;
}

std::optional<double> RetryPolicy::retryAfterSeconds(const urlsession::HTTPURLResponse& response) {
  const auto header = response.value("Retry-After");
  if (!header) return std::nullopt;
  const std::string& text = *header;
  // strtod would skip leading blanks, so text with whitespace goes straight to the date parser.
  // "120" gives 120.0; "12x" leaves a rest and is tried as a date.
  if (!text.empty() && text.find_first_of(" \t\r\n") == std::string::npos) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size()) {
      if (std::isnan(value) || value < 0) return 0.0;
      return value;
    }
  }
  // HTTP date: "EEE, dd MMM yyyy HH:mm:ss zzz" in GMT.
  struct tm parts {};
  const char* rest = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &parts);
  if (rest == nullptr) return std::nullopt;
  // strptime stops after the seconds and leaves the zone. Only GMT and UTC are accepted because
  // timegm reads the fields as UTC.
  std::string zone(rest);
  while (!zone.empty() && zone.front() == ' ') zone.erase(zone.begin());
  if (zone != "GMT" && zone != "UTC") return std::nullopt;
  const time_t when = ::timegm(&parts);
  const double seconds =
      std::chrono::duration<double>(std::chrono::system_clock::from_time_t(when) -
                                    std::chrono::system_clock::now())
          .count();
  return seconds < 0 ? 0.0 : seconds;
}

RetryPolicy::Sleeper RetryPolicy::setSleeperForTesting(Sleeper sleeper) {
  std::lock_guard lock(sleeperMutex());
  Sleeper previous = std::move(sleeperSlot());
  sleeperSlot() = std::move(sleeper);
  return previous;
}

void RetryPolicy::afterFailure(std::exception_ptr error, const std::string& description,
                               int attempt, int maxAttempts, double minBackoff) {
  double serverDelay = 0;
  std::exception_ptr effective = unwrapHint(error, &serverDelay);
  // Attempts count from 1, so with maxAttempts 3 the third failure throws. The unwrapped error is
  // thrown, never the hint.
  if (attempt >= maxAttempts || !isTransient(effective)) std::rethrow_exception(effective);

  // With minBackoff 1 the waits are 1, 2, 4 seconds. The cap limits only the server's wish: a
  // request for 60 counts as 30, while the sixth attempt's own backoff of 32 stands.
  const double backoff = minBackoff * std::pow(2.0, attempt - 1);
  const double server = std::min(serverDelay, retryAfterCap);
  const double delay = std::max(backoff, server);
  hubLog(HubLogLevel::warning, "DownloadUtils",
         "Download attempt " + std::to_string(attempt) + " for " + description +
             " failed: " + errorDescription(effective) + ". Retrying in " + format1(delay) + "s" +
             (backoff < server ? " (server Retry-After)" : "") + ".");

  // Copied under the lock but called after it is released, so a sleeper may itself call
  // setSleeperForTesting without deadlock.
  Sleeper sleeper;
  {
    std::lock_guard lock(sleeperMutex());
    sleeper = sleeperSlot();
  }
  if (sleeper) {
    sleeper(delay);
    // A replacement may return without noticing cancellation, so it is checked here to end the
    // loop as the real sleep would.
    dispatch::Task::checkCancellation();
  } else {
    dispatch::Task::sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(0.0, delay))));
  }
}

}  // namespace drovan
