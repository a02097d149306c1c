#pragma once

#include <cstdint>
#include <string>

#include "Shared/ModelHub/ModelCachePreservingError.h"
#include "platform/Error.h"

namespace drovan {

// The one error type of the LFM3 speech language model. description() is the case's text.
// Only a load that failed for lack of disk space asks the hub to keep the downloaded pack.
class LFM3AudioError : public platform::Error, public ModelCachePreservingError {
 public:
  enum class Case {
    unsupportedPlatform,
    modelNotFound,
    invalidModel,
    contextFull,
    processingFailed,
    lowDiskSpace,
    speechNotLoaded,
    liveSessionActive,
    noLiveSession,
  };
  static constexpr const char* errorDomain = "DrovanAudio.LFM3AudioError";

  static LFM3AudioError unsupportedPlatform(const std::string& message);
  static LFM3AudioError modelNotFound(const std::string& what);
  static LFM3AudioError invalidModel(const std::string& what);
  static LFM3AudioError contextFull(long needed, long available);
  static LFM3AudioError processingFailed(const std::string& what);
  static LFM3AudioError lowDiskSpace(std::int64_t freeBytes, const std::string& underlying);
  static LFM3AudioError speechNotLoaded();
  static LFM3AudioError liveSessionActive();
  static LFM3AudioError noLiveSession();

  Case errorCase() const noexcept { return case_; }
  // The text payload (message, what is missing or wrong, the underlying failure).
  const std::string& detail() const noexcept { return detail_; }
  // contextFull: needed and available positions; lowDiskSpace: free bytes in `first`.
  std::int64_t first() const noexcept { return first_; }
  std::int64_t second() const noexcept { return second_; }

  bool preservesModelCache() const override { return case_ == Case::lowDiskSpace; }

  bool operator==(const LFM3AudioError& other) const {
    return case_ == other.case_ && detail_ == other.detail_ && first_ == other.first_ &&
           second_ == other.second_;
  }

 private:
  LFM3AudioError(Case c, std::string detail, std::int64_t first, std::int64_t second,
                 const std::string& message);
  Case case_;
  std::string detail_;
  std::int64_t first_;
  std::int64_t second_;
};

}  // namespace drovan
