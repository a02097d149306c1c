/*
 * Keeps the process-wide current capture and swaps it as captures come and go, with one lock for
 * that pointer and another for each buffer's records.
 */
#include "oslog/LogCapture.h"

#include <utility>

#include "LoggerSink.h"

namespace oslog {

namespace {

std::mutex sinkMutex;
std::shared_ptr<LogCapture::Buffer> activeCapture;

}  // namespace

namespace detail {

// Returns a shared owner, so a logging thread can finish its write even if the LogCapture is
// destroyed meanwhile.
std::shared_ptr<LogCapture::Buffer> currentCapture() {
  std::lock_guard lock(sinkMutex);
  return activeCapture;
}

}  // namespace detail

LogCapture::LogCapture() : buffer_(std::make_shared<Buffer>()) {
  std::lock_guard lock(sinkMutex);
  previous_ = std::exchange(activeCapture, buffer_);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(sinkMutex);
  if (activeCapture == buffer_) activeCapture = previous_;
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(buffer_->mutex);
  return buffer_->records;
}

void LogCapture::clear() {
  std::lock_guard lock(buffer_->mutex);
  buffer_->records.clear();
}

}  // namespace oslog
