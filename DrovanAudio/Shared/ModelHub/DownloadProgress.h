#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace drovan {

// What a model download is doing when it reports progress.
struct DownloadPhase {
  enum class Kind { listing, downloading, compiling };

  Kind kind = Kind::listing;
  std::int64_t completedFiles = 0;  // downloading
  std::int64_t totalFiles = 0;      // downloading
  std::string modelName;            // compiling; empty in the final report

  static DownloadPhase listing() { return {}; }
  static DownloadPhase downloading(std::int64_t completedFiles, std::int64_t totalFiles) {
    return {Kind::downloading, completedFiles, totalFiles, {}};
  }
  static DownloadPhase compiling(std::string modelName) {
    return {Kind::compiling, 0, 0, std::move(modelName)};
  }
};

// Share of a whole download-and-load that is done (0.0 to 1.0) and the current phase.
class DownloadProgress {
 public:
  DownloadProgress(double fractionCompleted, DownloadPhase phase)
      : fractionCompleted_(fractionCompleted), phase_(std::move(phase)) {}
  double fractionCompleted() const { return fractionCompleted_; }
  const DownloadPhase& phase() const { return phase_; }

 private:
  double fractionCompleted_;
  DownloadPhase phase_;
};

using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

}  // namespace drovan
