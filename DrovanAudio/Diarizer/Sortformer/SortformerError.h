#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The error of the whole Sortformer family (streaming and whole-file); description() is the
// text users see.
class SortformerError : public platform::Error {
 public:
  enum class Case {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData
  };
  static constexpr const char* errorDomain = "DrovanAudio.SortformerError";

  static SortformerError modelLoadFailed(const std::string& message);
  static SortformerError preprocessorFailed(const std::string& message);
  static SortformerError inferenceFailed(const std::string& message);
  static SortformerError invalidState(const std::string& message);
  static SortformerError configurationError(const std::string& message);
  static SortformerError insufficientChunkLength(const std::string& message);
  static SortformerError insufficientPredsLength(const std::string& message);
  static SortformerError notInitialized();
  static SortformerError invalidAudioData();

  Case errorCase() const noexcept { return case_; }
  // The payload of the cases that carry one; empty otherwise.
  const std::string& message() const noexcept { return message_; }

 private:
  SortformerError(Case c, std::string message, std::string description);
  Case case_;
  std::string message_;
};

}  // namespace drovan
