#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The error of the StyleTTS2 engine: its store, downloader, synthesizer, front end and
// manager. description() is the case's fixed text. Brennic, which speaks through the same
// English front end, reports that front end's failures with it, so it lives with the shared
// types ("TTS/StyleTTS2/StyleTTS2Error.h" forwards here); noBucketAvailable, whose text takes
// the engine's bucket sizes, is defined in the StyleTTS2 family.
class StyleTTS2Error : public platform::Error {
 public:
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedReferenceAudio,
    textTooLong,
    noBucketAvailable,
    phonemizationFailed,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
  };

  static StyleTTS2Error modelFileNotFound(const std::string& name);
  static StyleTTS2Error corruptedModel(const std::string& name, const std::string& underlying);
  static StyleTTS2Error downloadFailed(const std::string& message);
  static StyleTTS2Error unsupportedReferenceAudio(const std::string& message);
  static StyleTTS2Error textTooLong(long long tokenCount, long long maxLength);
  static StyleTTS2Error noBucketAvailable(long long tokenCount);
  static StyleTTS2Error phonemizationFailed(const std::string& message);
  static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
  static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                           const std::string& got);
  static StyleTTS2Error notInitialized();

  Kind errorCase() const noexcept { return kind_; }
  // The file name, message or stage; empty for the counting cases and notInitialized.
  const std::string& value() const noexcept { return value_; }
  // The underlying error text (corruptedModel, inferenceFailed) or the expected shape.
  const std::string& detail() const noexcept { return detail_; }
  // The shape actually found (invalidTensorShape).
  const std::string& got() const noexcept { return got_; }
  long long tokenCount() const noexcept { return tokenCount_; }
  long long maxLength() const noexcept { return maxLength_; }

 private:
  StyleTTS2Error(Kind kind, std::string description);
  Kind kind_;
  std::string value_;
  std::string detail_;
  std::string got_;
  long long tokenCount_ = 0;
  long long maxLength_ = 0;
};

}  // namespace drovan
