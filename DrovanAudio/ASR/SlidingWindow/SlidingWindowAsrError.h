#pragma once

#include <exception>
#include <string>

#include "Shared/Audio/AudioSource.h"
#include "platform/Error.h"

namespace drovan {

// The error of the sliding-window recognizers and their session; description() is the text
// users and logs see. The cases that wrap another error keep that error's description.
class SlidingWindowAsrError : public platform::Error {
 public:
  enum class Case {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow
  };
  static constexpr const char* errorDomain = "DrovanAudio.SlidingWindowAsrError";

  static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
  static SlidingWindowAsrError audioBufferProcessingFailed(
      const std::string& underlyingDescription);
  static SlidingWindowAsrError audioConversionFailed(const std::string& underlyingDescription);
  static SlidingWindowAsrError modelProcessingFailed(const std::string& underlyingDescription);
  static SlidingWindowAsrError invalidConfiguration(const std::string& message);
  static SlidingWindowAsrError modelsNotLoaded();
  static SlidingWindowAsrError bufferOverflow();

  Case errorCase() const noexcept { return case_; }
  // The payload text of the cases that carry one (message or underlying description).
  const std::string& message() const noexcept { return message_; }

 private:
  SlidingWindowAsrError(Case c, std::string message, std::string description);
  Case case_;
  std::string message_;
};

// The text a wrapping case quotes for an error: a platform error's description, else what().
std::string underlyingDescription(const std::exception& error);
std::string underlyingDescription(const std::exception_ptr& error);

}  // namespace drovan
