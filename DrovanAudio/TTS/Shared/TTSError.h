/*
 * Declares a general error for speech synthesis that pairs a case with one text. The factories
 * only choose the case; the constructor derives the description, so direct construction gives the
 * same result.
 */
#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The synthesizers' generic error; every case carries a detail text or a model name.
class TTSError : public platform::Error {
 public:
  // The order fixes the error codes, 0 to 3; a new case also needs its sentence in describe().
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  TTSError(Kind kind, std::string detail);

  static TTSError downloadFailed(std::string detail) {
    return {Kind::downloadFailed, std::move(detail)};
  }
  static TTSError corruptedModel(std::string name) {
    return {Kind::corruptedModel, std::move(name)};
  }
  static TTSError modelNotFound(std::string name) { return {Kind::modelNotFound, std::move(name)}; }
  static TTSError processingFailed(std::string detail) {
    return {Kind::processingFailed, std::move(detail)};
  }

  Kind errorCase() const noexcept { return kind_; }
  // The bare text as passed in, without the words the description adds.
  const std::string& detail() const noexcept { return detail_; }
  std::string errorDescription() const { return description(); }

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace drovan
