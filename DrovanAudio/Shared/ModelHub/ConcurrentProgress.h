#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "Shared/ModelHub/ProgressReporter.h"

namespace drovan {

// Merges the byte counts of files downloaded at the same time into one fraction that never
// decreases. Reports are made under the lock, so they arrive one at a time and in order.
class ConcurrentProgress {
 public:
  ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, std::int64_t totalFiles)
      : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

  bool hasHandler() const { return static_cast<bool>(reporter_.handler); }

  void updateFile(std::int64_t index, std::int64_t receivedBytes) {
    if (totalBytes_ < 1) return;
    std::lock_guard lock(mutex_);
    inFlightBytes_[index] = receivedBytes;
    publish(completedFiles_);
  }

  // Returns the number of files completed so far, this one included.
  std::int64_t completeFile(std::int64_t index, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    inFlightBytes_.erase(index);
    completedBytes_ += bytes < 0 ? 0 : bytes;
    ++completedFiles_;
    publish(completedFiles_);
    return completedFiles_;
  }

 private:
  void publish(std::int64_t completed) {
    std::int64_t inFlight = 0;
    for (const auto& [i, n] : inFlightBytes_) inFlight += n;
    double share = 1.0;
    if (totalFiles_ >= 1) {
      share = totalBytes_ < 1 ? static_cast<double>(completed) / static_cast<double>(totalFiles_)
                              : static_cast<double>(completedBytes_ + inFlight) /
                                    static_cast<double>(totalBytes_);
      share = std::min(share, 1.0);
    }
    maxFraction_ = std::max(maxFraction_, reporter_.downloadPhaseWeight * share);
    reporter_.report(maxFraction_, DownloadPhase::downloading(completed, totalFiles_));
  }

  const ProgressReporter reporter_;
  const std::int64_t totalBytes_;
  const std::int64_t totalFiles_;
  std::mutex mutex_;
  std::map<std::int64_t, std::int64_t> inFlightBytes_;
  std::int64_t completedBytes_ = 0;
  std::int64_t completedFiles_ = 0;
  double maxFraction_ = 0;
};

}  // namespace drovan
