/*
 * Error type with a single case that carries its message as a string, so callers can catch it
 * apart from other platform errors and read the bare text.
 */
#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// Failures of AudioSourceFactory: "Processing failed: " + the message.
class AudioSourceError : public platform::Error {
 public:
  enum class Code { processingFailed };

  static AudioSourceError processingFailed(std::string message);

  Code errorCase() const { return Code::processingFailed; }
  const std::string& message() const { return message_; }

 private:
  explicit AudioSourceError(std::string message);
  std::string message_;
};

}  // namespace drovan
