/*
 * Builds the engine errors: each factory composes the full printable text, and the private
 * constructor passes it to platform::Error.
 */
#include "Engines/EngineError.h"

#include <utility>

namespace parlune {

// The code is stored twice, as the number the base class takes and as the enum that errorCode()
// returns.
EngineError::EngineError(Code code, std::string description)
    : platform::Error(errorDomain, static_cast<long>(code), std::move(description)),
      errorCode_(code) {}

EngineError EngineError::badVocabulary(const std::filesystem::path& file,
                                       const std::string& detail) {
  return EngineError(Code::badVocabulary, "bad-vocab: " + file.string() + ": " + detail);
}

EngineError EngineError::badModelOutput(const std::string& model, const std::string& output,
                                        const std::string& detail) {
  return EngineError(Code::badModelOutput,
                     "bad-model-output: " + model + " output \"" + output + "\" " + detail);
}

}  // namespace parlune
