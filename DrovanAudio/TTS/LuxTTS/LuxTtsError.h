#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The one error type of the LuxTTS engine. description() is the case's fixed text.
class LuxTtsError : public platform::Error {
 public:
  enum class Kind {
    downloadFailed,
    modelFileNotFound,
    corruptedModel,
    tokenizerFailed,
    invalidPromptAudio,
    inputTooLong,
    degenerateDuration,
    inferenceFailed,
    notInitialized,
  };

  static LuxTtsError downloadFailed(const std::string& message);
  static LuxTtsError modelFileNotFound(const std::string& pathOrName);
  static LuxTtsError corruptedModel(const std::string& name, const std::string& underlying);
  static LuxTtsError tokenizerFailed(const std::string& message);
  static LuxTtsError invalidPromptAudio(const std::string& message);
  static LuxTtsError inputTooLong(const std::string& message);
  static LuxTtsError degenerateDuration(long long featuresLength, long long tokensCount);
  static LuxTtsError inferenceFailed(const std::string& stage, const std::string& underlying);
  static LuxTtsError notInitialized();

  Kind errorCase() const noexcept { return kind_; }
  // The message, path, model name or stage; empty for the counting cases and notInitialized.
  const std::string& value() const noexcept { return value_; }
  // The underlying error text (corruptedModel, inferenceFailed).
  const std::string& underlying() const noexcept { return underlying_; }
  long long featuresLength() const noexcept { return featuresLength_; }
  long long tokensCount() const noexcept { return tokensCount_; }

 private:
  LuxTtsError(Kind kind, std::string description);
  Kind kind_;
  std::string value_;
  std::string underlying_;
  long long featuresLength_ = 0;
  long long tokensCount_ = 0;
};

}  // namespace drovan
