#pragma once

#include <filesystem>
#include <string>

#include "platform/Error.h"

namespace drovan {

// The error shared by the recognizers, and by the detectors and speaker models whose
// processing failures callers catch as recognition errors (FSMN voice activity, CAM++, VBx);
// description() is the text users and logs see.
class ASRError : public platform::Error {
 public:
  enum class Case {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    encoderInstantiationFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed
  };
  static constexpr const char* errorDomain = "DrovanAudio.ASRError";

  static ASRError processingFailed(const std::string& message);
  static ASRError unsupportedPlatform(const std::string& message);
  static ASRError streamingConversionFailed(const std::string& underlyingDescription);
  static ASRError fileAccessFailed(const std::filesystem::path& url,
                                   const std::string& underlyingDescription);
  static ASRError encoderInstantiationFailed(const std::string& message);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  // The same case for a recognizer whose minimum differs: "Invalid audio data provided. "
  // followed by `requirement`.
  static ASRError invalidAudioData(const std::string& requirement);
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  Case errorCase() const noexcept { return case_; }
  // The payload text of the cases that carry one (message or underlying description).
  const std::string& message() const noexcept { return message_; }

 private:
  ASRError(Case c, std::string message, std::string description);
  Case case_;
  std::string message_;
};

}  // namespace drovan
