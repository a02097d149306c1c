/*
 * Streams one HTTP response into a file and reports a stall, an oversized body or a write failure
 * as an exception. streamDownload builds the delegate, starts the watchdog and runs the transfer;
 * didReceiveResponse opens the file and fixes its limit, then didReceiveData writes the chunks.
 * Failures inside these callbacks are recorded and cancel transferToken_ instead of being thrown,
 * and streamDownload throws them once finish has collected them. mutex_ guards the state that the
 * callbacks, the watchdog and finish share.
 */
#include "Shared/ModelHub/StreamingDownloadDelegate.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/DownloadSizeLimit.h"
#include "Shared/ModelHub/HubLog.h"
#include "dispatch/SerialQueue.h"
#include "dispatch/Task.h"
#include "dispatch/Timer.h"
#include "foundation/FileError.h"
#include "urlsession/URLSession.h"

namespace drovan {
namespace {

// One serial queue serves the watchdogs of all transfers, so a tick that blocks delays the ticks
// of the others.
dispatch::SerialQueue& stallWatchdogQueue() {
  static dispatch::SerialQueue queue("com.drovanaudio.download.stall-watchdog");
  return queue;
}

std::exception_ptr fileError(int error, const std::string& verb,
                             const std::filesystem::path& file) {
  return std::make_exception_ptr(foundation::FileError::fromErrno(error, verb, file, false));
}

}  // namespace

StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination,
                                                     std::int64_t resumeOffset, std::string path,
                                                     std::int64_t minStallBytes, double stallWindow,
                                                     Progress onProgress, ResponseHook onResponse,
                                                     platform::CancellationToken transferToken,
                                                     std::int64_t listedSize)
    : destination_(std::move(destination)),
      resumeOffset_(resumeOffset),
      path_(std::move(path)),
      minStallBytes_(minStallBytes),
      stallWindow_(stallWindow),
      onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)),
      transferToken_(std::move(transferToken)),
      listedSize_(listedSize),
      unlistedLimit_(DownloadSizeLimit::unlistedHubFile()) {}

// Covers a delegate destroyed without finish, which otherwise has already closed the descriptor
// and set fd_ to -1.
StreamingDownloadDelegate::~StreamingDownloadDelegate() {
  if (fd_ >= 0) ::close(fd_);
}

// Keeps the first error; later ones do not replace it. It locks mutex_, so it must not be called
// with the lock held.
void StreamingDownloadDelegate::failWrite(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    if (!writeError_) writeError_ = error;
  }
  transferToken_.cancel();
}

// Reads expectedTotal_ and limit_, so the caller must hold mutex_ and have set both. The cap is
// named only when it is what bounds the file: with no listed size, a cap of 1000 and 500 bytes
// announced, the text says 500.
std::exception_ptr StreamingDownloadDelegate::sizeError(const std::string& got) const {
  if (listedSize_ < 1 && (expectedTotal_ < 0 || expectedTotal_ > unlistedLimit_)) {
    return std::make_exception_ptr(DownloadError::invalidArtifact(
        path_, "size mismatch (expected at most " + std::to_string(unlistedLimit_) +
                   " bytes for a file without a listed size, got " + got + ")"));
  }
  const std::int64_t expected = listedSize_ >= 1 ? listedSize_ : limit_;
  return std::make_exception_ptr(DownloadError::invalidArtifact(
      path_, "size mismatch (expected " + std::to_string(expected) + " bytes, got " + got + ")"));
}

urlsession::ResponseDisposition StreamingDownloadDelegate::didReceiveResponse(
    urlsession::URLSessionDataTask&, const urlsession::HTTPURLResponse& response) {
  {
    std::lock_guard lock(mutex_);
    response_ = response;
  }
  if (onResponse_) onResponse_(response);
  const int status = response.statusCode;
  // The transfer runs on with fd_ still -1, so the caller receives the error response itself and
  // an existing partial file stays untouched.
  if (status < 200 || status > 299) return urlsession::ResponseDisposition::allow;

  // Opening, positioning and truncating happen outside the lock; only this callback touches
  // the descriptor until it is published below.
  const int fd = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    failWrite(fileError(errno, "open", destination_));
    return urlsession::ResponseDisposition::cancel;
  }
  std::int64_t base = 0;
  // The seek finds the place to append, but counting starts from resumeOffset_, so the caller must
  // pass the partial file's actual length.
  if (status == 206) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      failWrite(fileError(e, "seek", destination_));
      return urlsession::ResponseDisposition::cancel;
    }
    base = resumeOffset_;
  } else if (::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    failWrite(fileError(e, "truncate", destination_));
    return urlsession::ResponseDisposition::cancel;
  }

  std::int64_t total = -1;
  bool fromRange = false;
  if (auto range = response.value("Content-Range")) {
    const auto slash = range->rfind('/');
    if (slash != std::string::npos && slash + 1 < range->size()) {
      const std::string last = range->substr(slash + 1);
      char* end = nullptr;
      // strtoll reports overflow through errno and does not clear it on success, so an old value
      // would look like a failure.
      errno = 0;
      const long long value = std::strtoll(last.c_str(), &end, 10);
      if (errno == 0 && end == last.c_str() + last.size() && !last.empty()) {
        total = value;
        fromRange = true;
      }
    }
  }
  if (!fromRange) {
    const std::int64_t length = response.expectedContentLength();
    // The length of a 206 covers only the remaining part: 900 bytes after an offset of 100 make
    // 1000.
    total = length >= 0 ? length + base : -1;
  }

  // Without a listed size the announced length bounds the file, and a sane cap bounds both a
  // length announced beyond it and a body sent without any.
  std::int64_t limit = listedSize_ >= 1 ? listedSize_ : unlistedLimit_;
  // With 1000 listed, an announced 800 lowers the limit to 800. An announced 1200 leaves it at
  // 1000 and is refused below.
  if (total >= 0 && total < limit) limit = total;
  std::unique_lock lock(mutex_);
  expectedTotal_ = total;
  limit_ = limit;
  if (total > limit) {
    // The server announces more than the file may hold: nothing it sends can be the file.
    const auto error = sizeError(std::to_string(total) + " announced");
    // failWrite takes the same non-recursive mutex, so it must be released first.
    lock.unlock();
    ::close(fd);
    failWrite(error);
    return urlsession::ResponseDisposition::cancel;
  }
  // Set only once every check has passed. On the failure paths fd_ stays -1, so later data is
  // dropped and the descriptor is not closed twice.
  fd_ = fd;
  bytesWritten_ = base;
  return urlsession::ResponseDisposition::allow;
}

void StreamingDownloadDelegate::didReceiveData(urlsession::URLSessionDataTask&,
                                               std::span<const std::uint8_t> data) {
  std::optional<std::pair<std::int64_t, std::int64_t>> report;
  bool failed = false;
  {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || writeError_) return;  // the body of a non-2xx answer is dropped
    // Compared with the room left: at 990 of 1000 bytes a chunk of 10 fits, while one of 11 is
    // refused whole.
    if (limit_ >= 0 && static_cast<std::int64_t>(data.size()) > limit_ - bytesWritten_) {
      // Not one byte past the limit reaches the disk.
      writeError_ = sizeError("more");
      transferToken_.cancel();
      return;
    }
    std::size_t done = 0;
    // write may take only part of the chunk, so the loop goes on with the rest. EINTR means
    // nothing was written and the call is repeated.
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        writeError_ = fileError(errno, "write", destination_);
        failed = true;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (!failed) {
      bytesWritten_ += static_cast<std::int64_t>(data.size());
      report.emplace(bytesWritten_, expectedTotal_);
    }
  }
  // Called without the lock, so a slow handler does not hold up the watchdog.
  if (report && onProgress_) onProgress_(report->first, report->second);
  if (failed) transferToken_.cancel();
}

// Compares the bytes written since the previous tick with the minimum: with a minimum of 100,
// going from 1000 to 1099 is a stall and to 1100 is not. The finished_ test keeps a tick that was
// still queued after finish from cancelling or logging.
void StreamingDownloadDelegate::checkForStall() {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || stalled_) return;
    const std::int64_t progress = bytesWritten_ - bytesAtWindowStart_;
    bytesAtWindowStart_ = bytesWritten_;
    if (progress >= minStallBytes_) return;
    stalled_ = true;
  }
  hubLog(HubLogLevel::warning, "DownloadUtils",
         "Download of " + path_ + " stalled (<" + std::to_string(minStallBytes_) + " bytes in " +
             std::to_string(static_cast<long long>(stallWindow_)) + "s); cancelling for retry.");
  transferToken_.cancel();
}

// Call it only after the transfer has ended, because data arriving later finds fd_ at -1 and is
// dropped.
std::optional<urlsession::HTTPURLResponse> StreamingDownloadDelegate::finish(
    bool* stalled, std::exception_ptr* writeError) {
  std::lock_guard lock(mutex_);
  finished_ = true;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  *stalled = stalled_;
  *writeError = writeError_;
  return response_;
}

urlsession::HTTPURLResponse StreamingDownloadDelegate::streamDownload(
    const urlsession::URLRequest& request, const std::filesystem::path& to,
    std::int64_t resumeOffset, const std::string& path, std::int64_t minStallBytes,
    double stallWindow, const urlsession::URLSessionConfiguration& configuration,
    Progress onProgress, ResponseHook onResponse, std::int64_t listedSize) {
  // A cancelled caller sends nothing.
  dispatch::Task::checkCancellation();
  const platform::CancellationToken transferToken = dispatch::Task::currentToken().child();
  auto delegate = std::make_shared<StreamingDownloadDelegate>(
      to, resumeOffset, path, minStallBytes, stallWindow, std::move(onProgress),
      std::move(onResponse), transferToken, listedSize);

  std::unique_ptr<dispatch::Timer> watchdog;
  // A minimum below 1 turns the watchdog off. An infinite window is excluded because it cannot be
  // converted to clock ticks.
  if (minStallBytes >= 1 && stallWindow > 0 && std::isfinite(stallWindow)) {
    watchdog = std::make_unique<dispatch::Timer>(stallWatchdogQueue());
    // A weak reference keeps the timer's handler from prolonging the delegate's life; a running
    // tick holds it until checkForStall returns.
    std::weak_ptr<StreamingDownloadDelegate> weak = delegate;
    watchdog->setEventHandler([weak] {
      if (auto self = weak.lock()) self->checkForStall();
    });
    const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(stallWindow));
    watchdog->schedule(window, window);
    // Started before the request is sent, so time spent waiting for the response counts towards a
    // stall too.
    watchdog->resume();
  }

  urlsession::URLSession transferSession(configuration);
  std::optional<urlsession::URLError> error;
  std::exception_ptr streamFailure;
  // An exception is held back so that the watchdog is stopped, the session invalidated and the
  // file closed before it goes on.
  try {
    error = transferSession.stream(request, delegate, transferToken);
  } catch (...) {
    streamFailure = std::current_exception();
  }
  if (watchdog) watchdog->cancel();
  transferSession.finishTasksAndInvalidate();

  bool stalled = false;
  std::exception_ptr writeError;
  auto response = delegate->finish(&stalled, &writeError);
  // The order matters: a stall or write failure cancels the token, so the transport may report a
  // mere cancellation as well. Throwing the recorded cause first lets RetryPolicy see a stall as
  // transient.
  if (stalled) throw DownloadError::stalled(path, stallWindow);
  if (writeError) std::rethrow_exception(writeError);
  if (streamFailure) std::rethrow_exception(streamFailure);
  if (error) throw *error;
  if (!response) throw DownloadError::invalidResponse();
  return *response;
}

}  // namespace drovan
