/*
 * Declares an error type that pairs a case with a message on top of platform::Error. Callers
 * create it through the static factories, as the constructor is private, and tell failures apart
 * with errorCase().
 */
#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The chunked diarizer's error; description() is the text users see.
class DiarizerError : public platform::Error {
 public:
  // The position of a case is the number passed to the base class, so inserting or reordering
  // cases changes the numbers of those after it.
  enum class Case {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds
  };
  static constexpr const char* errorDomain = "DrovanAudio.DiarizerError";

  static DiarizerError processingFailed(const std::string& message);
  static DiarizerError notInitialized();
  static DiarizerError modelDownloadFailed();
  static DiarizerError modelCompilationFailed();
  static DiarizerError embeddingExtractionFailed();
  static DiarizerError invalidAudioData();
  static DiarizerError memoryAllocationFailed();
  static DiarizerError invalidArrayBounds();

  Case errorCase() const noexcept { return case_; }
  const std::string& message() const noexcept { return message_; }

 private:
  DiarizerError(Case c, std::string message, std::string description);
  Case case_;
  std::string message_;
};

}  // namespace drovan
