#pragma once

#include <algorithm>
#include <cstdint>

#include "Shared/ModelHub/DownloadProgress.h"

namespace drovan {

// The caller's progress handler with the share of the range that downloading owns.
struct ProgressReporter {
  DownloadProgressHandler handler;
  double downloadPhaseWeight = 0.5;

  void report(double fraction, DownloadPhase phase) const {
    if (handler) handler(DownloadProgress(fraction, std::move(phase)));
  }

  // One file at a time: `bytes` of the current file on top of `bytesBefore` finished bytes.
  void reportBytes(std::int64_t bytes, std::int64_t bytesBefore, std::int64_t totalBytes,
                   std::int64_t completedFiles, std::int64_t totalFiles) const {
    if (totalBytes < 1 || !handler) return;
    const double done = static_cast<double>(bytesBefore + bytes);
    const double share =
        totalFiles < 1 ? 1.0 : std::min(done / static_cast<double>(totalBytes), 1.0);
    report(downloadPhaseWeight * share, DownloadPhase::downloading(completedFiles, totalFiles));
  }
};

}  // namespace drovan
