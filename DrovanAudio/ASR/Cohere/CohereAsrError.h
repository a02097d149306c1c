/*
 * Declares an error type that is created through one named factory per failure kind and can be
 * inspected by case or by message.
 */
#pragma once

#include <string>

#include "platform/Error.h"

namespace drovan {

// The error of every Cohere recognizer operation; description() is the case's prefix
// followed by the message.
class CohereAsrError : public platform::Error {
 public:
  // The enumerator's position becomes the numeric error code, starting at 0 for modelNotFound, so
  // reordering or inserting cases changes the codes.
  enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };
  static constexpr const char* errorDomain = "DrovanAudio.CohereAsrError";

  static CohereAsrError modelNotFound(const std::string& message);
  static CohereAsrError encodingFailed(const std::string& message);
  static CohereAsrError decodingFailed(const std::string& message);
  static CohereAsrError invalidInput(const std::string& message);
  static CohereAsrError generationFailed(const std::string& message);

  Case errorCase() const noexcept { return case_; }
  // The text as given to the factory, without the prefix that the base class receives.
  const std::string& message() const noexcept { return message_; }

 private:
  CohereAsrError(Case c, const char* prefix, std::string message);
  Case case_;
  std::string message_;
};

}  // namespace drovan
