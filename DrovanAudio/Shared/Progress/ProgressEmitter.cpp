/*
 * Opens, feeds and closes one progress stream at a time. ensureSession hands out the same stream
 * until finishSession or failSession drops it, and the next call then opens a new one. The mutex
 * is held while values are put, so no fraction can precede the initial 0.0 or follow the end.
 */
#include "Shared/Progress/ProgressEmitter.h"

#include <algorithm>

namespace drovan {

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  if (streamStorage_) return *streamStorage_;
  // Unbounded, so the 0.0 put before the caller holds the stream is kept until it is read.
  auto [stream, continuation] = Stream::makeStream(dispatch::StreamBuffering::unbounded());
  streamStorage_ = stream;
  continuation_ = continuation;
  isActive_ = true;
  continuation_->yield(0.0);
  return *streamStorage_;
}

void ProgressEmitter::reportProgress(double fraction) {
  std::lock_guard lock(mutex_);
  if (!isActive_ || !continuation_) return;
  // NaN is not a fraction of anything; it reads as no progress yet.
  const double clamped = fraction > 0.0 ? std::min(fraction, 1.0) : 0.0;
  continuation_->yield(clamped);
}

void ProgressEmitter::finishSession() {
  std::lock_guard lock(mutex_);
  if (!isActive_) return;
  if (continuation_) {
    continuation_->yield(1.0);
    continuation_->finish();
  }
  continuation_.reset();
  streamStorage_.reset();
  isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (continuation_) continuation_->finish(std::move(error));
  continuation_.reset();
  streamStorage_.reset();
  isActive_ = false;
}

bool ProgressEmitter::isActive() const {
  std::lock_guard lock(mutex_);
  return isActive_;
}

}  // namespace drovan
