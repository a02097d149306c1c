#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// Failures of the FSMN detector's own checks. They carry the recognizer's processing-failed
// text ("ASR processing failed: …") so that callers see the same message as from the other
// recognizers.
class FsmnVadError : public platform::Error {
 public:
  enum class Case { processingFailed = 0 };
  static FsmnVadError processingFailed(const std::string& message);
  Case errorCase() const noexcept { return Case::processingFailed; }
  const std::string& message() const noexcept { return message_; }

 private:
  explicit FsmnVadError(std::string message);
  std::string message_;
};

}  // namespace drovan
