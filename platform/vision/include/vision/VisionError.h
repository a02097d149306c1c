/*
 * Reports a recognition failure as a platform error, passing the code's number to the base and
 * keeping the typed code for callers to switch on.
 */
#pragma once

#include <string>

#include "platform/Error.h"

namespace vision {

// Failure of a text-recognition request.
class VisionError : public platform::Error {
 public:
  enum class Code { internalError = 9, invalidImage = 7, unsupportedLanguage = 10 };
  VisionError(Code code, std::string description)
      : platform::Error("com.apple.Vision", static_cast<long>(code), std::move(description)),
        case_(code) {}
  Code errorCode() const { return case_; }

 private:
  Code case_;
};

}  // namespace vision
