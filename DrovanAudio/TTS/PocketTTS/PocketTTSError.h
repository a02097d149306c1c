#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The error of both PocketTTS synthesizers. Each case carries one message; description()
// is the case's text around it.
class PocketTTSError : public platform::Error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static PocketTTSError downloadFailed(const std::string& message);
  static PocketTTSError corruptedModel(const std::string& message);
  static PocketTTSError modelNotFound(const std::string& message);
  static PocketTTSError processingFailed(const std::string& message);

  Kind errorCase() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  PocketTTSError(Kind kind, std::string message, std::string description);
  Kind kind_;
  std::string message_;
};

}  // namespace drovan
