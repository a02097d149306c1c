/*
 * Turns the callbacks of one transfer into bytes in a partial file and a single outcome. The
 * response opens the file, each data block is appended after a check against the limit, and
 * completion closes the file and settles the result. The first failure is kept and later data is
 * dropped; one mutex guards the handle, the byte count and the results.
 */
#include "Fetcher/PartWriter.h"

#include <utility>

#include "foundation/FileManager.h"
#include "urlsession/URLError.h"
#include "urlsession/URLSessionDataTask.h"

namespace parlune {

using urlsession::ResponseDisposition;
using urlsession::URLError;

PartWriter::PartWriter(std::filesystem::path file, std::int64_t offset, std::int64_t limit,
                       Received received)
    : file_(std::move(file)), offset_(offset), limit_(limit), received_(std::move(received)) {}

ResponseDisposition PartWriter::didReceiveResponse(urlsession::URLSessionDataTask& task,
                                                   const urlsession::HTTPURLResponse& response) {
  std::optional<foundation::FileHandle> handle;
  std::int64_t written = 0;
  std::exception_ptr failure;
  try {
    const int status = response.statusCode;
    if (status == 200 || (status == 206 && offset_ == 0)) {
      handle = foundation::FileHandle::creatingTruncated(file_);
    } else if (status == 206) {
      if (!foundation::FileManager::fileExists(file_)) {
        foundation::FileHandle::creatingTruncated(file_).close();
      }
      handle = foundation::FileHandle::forWriting(file_);
      // Drops anything past the offset, so the new bytes continue exactly where the request began.
      handle->truncate(static_cast<std::uint64_t>(offset_));
      handle->seekToEnd();
      // Counts the file's size, not this response's bytes, so the limit and the progress hold for
      // a resumed part too.
      written = offset_;
    } else {
      failure = std::make_exception_ptr(
          URLError(URLError::Code::badServerResponse, task.originalRequest().url.absoluteString()));
    }
  } catch (...) {
    failure = std::current_exception();
    handle.reset();
  }
  std::lock_guard lock(mutex_);
  if (failure) {
    if (!failure_) failure_ = failure;
    return ResponseDisposition::cancel;
  }
  handle_ = std::move(handle);
  written_ = written;
  return ResponseDisposition::allow;
}

void PartWriter::didReceiveData(urlsession::URLSessionDataTask& task,
                                std::span<const std::uint8_t> data) {
  std::int64_t written = 0;
  {
    std::lock_guard lock(mutex_);
    if (!handle_ || failure_) return;
    // With a limit of 100 and 40 written, 60 bytes fit and 61 are refused whole. Subtracting
    // avoids a sum that could overflow.
    if (static_cast<std::int64_t>(data.size()) > limit_ - written_) {
      failure_ = std::make_exception_ptr(URLError(URLError::Code::dataLengthExceedsMaximum,
                                                  task.originalRequest().url.absoluteString()));
      task.cancel();
      return;
    }
    try {
      handle_->write(data);
    } catch (...) {
      failure_ = std::current_exception();
      task.cancel();
      return;
    }
    written_ += static_cast<std::int64_t>(data.size());
    written = written_;
  }
  // Outside the writer's lock: the callback takes the progress meter's.
  if (received_) received_(written);
}

void PartWriter::didComplete(urlsession::URLSessionDataTask&,
                             const std::optional<URLError>& error) {
  std::lock_guard lock(mutex_);
  if (handle_) {
    try {
      handle_->close();
    } catch (...) {
      // The bytes are checked by size and digest before use; a failed close shows up there.
    }
    handle_.reset();
  }
  // Checked first because cancelling the task after a write or limit failure can end the transfer
  // with a cancellation error, which would hide the real cause.
  if (failure_) {
    outcome_ = failure_;
  } else if (error) {
    outcome_ = std::make_exception_ptr(*error);
  }
  // Set under the same lock as the outcome, so a caller that sees true reads the final result.
  completed_ = true;
}

std::exception_ptr PartWriter::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

bool PartWriter::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

}  // namespace parlune
