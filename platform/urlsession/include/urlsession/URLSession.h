#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/CancellationToken.h"
#include "urlsession/HTTPURLResponse.h"
#include "urlsession/URLRequest.h"
#include "urlsession/URLSessionConfiguration.h"
#include "urlsession/URLSessionDataDelegate.h"
#include "urlsession/URLSessionDataTask.h"

namespace urlsession {

namespace detail {
class SessionEngine;
}

// A set of HTTP(S) transfers sharing one configuration, over libcurl. All transfers of a session
// run on one thread of its own (started with the first task), which also runs every delegate
// callback of the session, one at a time. Every operation is safe from any thread.
//
// Destroying a session cancels whatever is still running and waits for its thread.
//
// A resumable streaming transfer, as a download to disk would run it:
//
//   URLRequest request(*URL::fromString(url), /*timeoutInterval=*/1800.0);
//   request.setValue("bytes=" + std::to_string(offset) + "-", "Range");
//   request.setValue(validator, "If-Range");
//   URLSession session(configuration);
//   auto task = session.dataTask(request, writer);   // writer: a URLSessionDataDelegate
//   timers.schedule(window, window, [task, last = std::int64_t(0)]() mutable {
//     const auto now = task->countOfBytesReceived();  // a stall watchdog on a TimerQueue
//     if (now - last < minimumBytes) task->cancel();
//     last = now;
//   });
//   auto cancelling = token.onCancel([task] { task->cancel(); });
//   task->resume();
//   task->waitUntilCompleted();                       // writer->didComplete has returned
//   session.finishTasksAndInvalidate();
class URLSession {
 public:
  explicit URLSession(
      URLSessionConfiguration configuration = URLSessionConfiguration::defaultConfiguration());
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // A process-wide session with the default configuration, made on first use.
  static URLSession& shared();

  // The configuration as given, with the environment's proxies filled in when none were set.
  const URLSessionConfiguration& configuration() const noexcept;

  // A suspended streaming transfer reporting to `delegate` (kept until completion).
  std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request,
                                               std::shared_ptr<URLSessionDataDelegate> delegate);

  // Fetches the whole body into memory. Any status code is a response, not an error; transport
  // failures and cancellation (through `token`) throw `URLError`.
  std::pair<std::vector<std::uint8_t>, HTTPURLResponse> data(
      const URLRequest& request, const platform::CancellationToken& token = {});

  // Streams the body into a new temporary file that the caller then owns (moves or removes).
  // Throws like `data`; on any failure the temporary file is removed.
  std::pair<std::filesystem::path, HTTPURLResponse> download(
      const URLRequest& request, const platform::CancellationToken& token = {});

  // Runs `delegate`'s transfer to its end on the calling thread's behalf: resumes the task, has
  // `token` cancel it, waits for `didComplete` to return, and gives the task's error. With
  // `token` already cancelled nothing is sent and the delegate hears nothing.
  std::optional<URLError> stream(const URLRequest& request,
                                 std::shared_ptr<URLSessionDataDelegate> delegate,
                                 const platform::CancellationToken& token = {});

  // No new tasks after this; running ones finish. The session's thread ends with the last one.
  void finishTasksAndInvalidate();
  // No new tasks, and running ones are cancelled.
  void invalidateAndCancel();

 private:
  std::shared_ptr<detail::SessionEngine> engine_;
};

}  // namespace urlsession
