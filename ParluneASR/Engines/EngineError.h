#pragma once

#include <filesystem>
#include <string>

#include "platform/Error.h"

namespace parlune {

// Failures of the own recognizers on what their model folders hold: a vocabulary that is not
// what the engine reads, or a model output of a type or shape it cannot use. The command line
// prints the description after its "load: " or "failed: " prefix.
class EngineError : public platform::Error {
 public:
  enum class Code { badVocabulary = 1, badModelOutput = 2 };

  static constexpr const char* errorDomain = "parlune-asr.engine";

  // "bad-vocab: <file>: <detail>"
  static EngineError badVocabulary(const std::filesystem::path& file, const std::string& detail);
  // "bad-model-output: <model> output \"<name>\" <detail>"
  static EngineError badModelOutput(const std::string& model, const std::string& output,
                                    const std::string& detail);

  Code errorCode() const noexcept { return errorCode_; }

 private:
  EngineError(Code code, std::string description);
  Code errorCode_;
};

}  // namespace parlune
