/*
 * Builds the LS-EEND errors through one private constructor, which passes the case number and
 * description to the base class and keeps the bare message separately.
 */
#include "Diarizer/LSEEND/LSEENDError.h"

#include <utility>

namespace drovan {

// The error code is the enumerator's position, starting at 0 for initializationFailed, so
// reordering Case would change the codes callers see.
LSEENDError::LSEENDError(Case c, std::string message, std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)),
      case_(c),
      message_(std::move(message)) {}

LSEENDError LSEENDError::initializationFailed(const std::string& message) {
  return {Case::initializationFailed, message, message};
}
LSEENDError LSEENDError::inferenceFailed(const std::string& message) {
  return {Case::inferenceFailed, message, message};
}
LSEENDError LSEENDError::invalidInputSize(const std::string& message) {
  return {Case::invalidInputSize, message, message};
}
LSEENDError LSEENDError::inputSizeMismatch(long long offered, long long expected) {
  return invalidInputSize("Input size mismatch: new=" + std::to_string(offered) +
                          " expected=" + std::to_string(expected));
}
LSEENDError LSEENDError::notInitialized() {
  return {Case::notInitialized, "", "LS-EEND diarizer not initialized. Load a model first."};
}

}  // namespace drovan
