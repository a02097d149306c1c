#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The one error of the LS-EEND family (metadata, model, feature provider, diarizer);
// description() is the case's text.
class LSEENDError : public platform::Error {
 public:
  enum class Case { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };
  static constexpr const char* errorDomain = "DrovanAudio.LSEENDError";

  static LSEENDError initializationFailed(const std::string& message);
  static LSEENDError inferenceFailed(const std::string& message);
  static LSEENDError invalidInputSize(const std::string& message);
  // "Input size mismatch: new=<offered> expected=<expected>".
  static LSEENDError inputSizeMismatch(long long offered, long long expected);
  static LSEENDError notInitialized();

  Case errorCase() const noexcept { return case_; }
  // Empty for notInitialized.
  const std::string& message() const noexcept { return message_; }

 private:
  LSEENDError(Case c, std::string message, std::string description);
  Case case_;
  std::string message_;
};

}  // namespace drovan
