#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "urlsession/HTTPHeaderFields.h"
#include "urlsession/URL.h"
#include "urlsession/URLError.h"
#include "urlsession/URLSessionConfiguration.h"
#include "urlsession/URLSessionDataTask.h"

namespace urlsession::detail {

using Clock = std::chrono::steady_clock;

// The libcurl side of one task; lives on the session's thread only.
struct Transfer {
  ~Transfer();

  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::optional<URL> currentURL;
  HTTPHeaderFields requestHeaders;  // loses "Authorization" when a redirect leaves its origin
  int redirects = 0;

  // The response being read; reset for every response of a redirect chain.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> responseFields;
  std::optional<std::string> redirectLocation;
  bool responseDelivered = false;

  bool cancelledByDelegate = false;
  Clock::time_point started;
  Clock::time_point lastActivity;
  std::optional<Clock::duration> idleLimit;
  std::optional<Clock::duration> resourceLimit;
};

// Runs the transfers of one session on one thread around a libcurl multi handle. Other threads
// only queue tasks and wake the thread; cancellation is a flag on the task plus a wake-up.
class SessionEngine : public std::enable_shared_from_this<SessionEngine> {
 public:
  explicit SessionEngine(URLSessionConfiguration configuration);
  ~SessionEngine();

  const URLSessionConfiguration& configuration() const noexcept { return configuration_; }

  // Takes a resumed (or cancelled-while-suspended) task onto the session's thread.
  void enqueue(std::shared_ptr<URLSessionDataTask> task);
  void wakeup();
  // Stops taking tasks; running ones finish, or are cancelled with `cancelRunning`.
  void invalidate(bool cancelRunning);
  // Invalidates, cancels what runs and waits for the session's thread.
  void shutdown();

  std::uint64_t nextTaskIdentifier() { return nextIdentifier_.fetch_add(1) + 1; }

  // Completes a task that never reached libcurl (cancelled before it started, or resumed on an
  // invalidated session) on the calling thread.
  static void completeWithoutTransfer(const std::shared_ptr<URLSessionDataTask>& task,
                                      URLError error);

 private:
  void run();
  void start(const std::shared_ptr<URLSessionDataTask>& task);
  bool configureEasy(URLSessionDataTask& task);
  void onDone(URLSessionDataTask& task, CURLcode result);
  void followRedirect(const std::shared_ptr<URLSessionDataTask>& task);
  void sweep(Clock::time_point now);
  long pollTimeoutMs(Clock::time_point now) const;
  void finish(const std::shared_ptr<URLSessionDataTask>& task, std::optional<URLError> error);
  std::shared_ptr<URLSessionDataTask> findActive(const URLSessionDataTask* task) const;

  static std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* userdata);
  static std::size_t onWrite(char* buffer, std::size_t size, std::size_t count, void* userdata);
  // Hands the final response to the task and its delegate; false when the delegate refused it.
  static bool deliverResponse(URLSessionDataTask& task);
  static void complete(const std::shared_ptr<URLSessionDataTask>& task,
                       std::optional<URLError> error);

  const URLSessionConfiguration configuration_;
  CURLM* multi_ = nullptr;
  std::atomic<std::uint64_t> nextIdentifier_{0};

  std::mutex mutex_;
  std::vector<std::shared_ptr<URLSessionDataTask>> pending_;
  bool invalidated_ = false;
  bool cancelAll_ = false;
  std::thread worker_;

  // Session thread only.
  std::vector<std::shared_ptr<URLSessionDataTask>> active_;
};

}  // namespace urlsession::detail
