/*
 * Turns each kind of model failure into an error value: a static factory writes the full
 * description around the caller's text, and the private constructor stores the bare text beside
 * it.
 */
#include "ASR/Parakeet/AsrModelsError.h"

#include <utility>

namespace drovan {

// The error code is the enumerator's position, modelNotFound 0 to modelCompilationFailed 3, so
// reordering Case changes the codes.
AsrModelsError::AsrModelsError(Case c, std::string detail, std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)),
      case_(c),
      detail_(std::move(detail)) {}

AsrModelsError AsrModelsError::modelNotFound(const std::string& name,
                                             const std::filesystem::path& url) {
  // The path goes only into the description; detail() gives just the name.
  return AsrModelsError(Case::modelNotFound, name,
                        "ASR model '" + name + "' not found at: " + url.string());
}
AsrModelsError AsrModelsError::downloadFailed(const std::string& message) {
  return AsrModelsError(Case::downloadFailed, message, "Failed to download ASR models: " + message);
}
AsrModelsError AsrModelsError::loadingFailed(const std::string& message) {
  return AsrModelsError(Case::loadingFailed, message, "Failed to load ASR models: " + message);
}
AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& message) {
  // A period follows the message, so pass it without one.
  return AsrModelsError(
      Case::modelCompilationFailed, message,
      "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.");
}

}  // namespace drovan
