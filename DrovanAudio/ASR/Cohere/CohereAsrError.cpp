/*
 * Builds the recognizer's errors: each factory pairs a case with its fixed prefix, and the private
 * constructor passes the prefixed text to the base class while keeping the bare message.
 */
#include "ASR/Cohere/CohereAsrError.h"

namespace drovan {

// The base class is initialized before the members, so prefix + message is read before message is
// moved into message_.
CohereAsrError::CohereAsrError(Case c, const char* prefix, std::string message)
    : platform::Error(errorDomain, static_cast<long>(c), prefix + message),
      case_(c),
      message_(std::move(message)) {}

CohereAsrError CohereAsrError::modelNotFound(const std::string& message) {
  return CohereAsrError(Case::modelNotFound, "Model not found: ", message);
}
CohereAsrError CohereAsrError::encodingFailed(const std::string& message) {
  return CohereAsrError(Case::encodingFailed, "Encoding failed: ", message);
}
CohereAsrError CohereAsrError::decodingFailed(const std::string& message) {
  return CohereAsrError(Case::decodingFailed, "Decoding failed: ", message);
}
CohereAsrError CohereAsrError::invalidInput(const std::string& message) {
  return CohereAsrError(Case::invalidInput, "Invalid input: ", message);
}
CohereAsrError CohereAsrError::generationFailed(const std::string& message) {
  return CohereAsrError(Case::generationFailed, "Generation failed: ", message);
}

}  // namespace drovan
