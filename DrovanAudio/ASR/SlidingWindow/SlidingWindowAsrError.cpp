#include "SlidingWindow/SlidingWindowAsrError.h"

#include <utility>

namespace drovan {

SlidingWindowAsrError::SlidingWindowAsrError(Case c, std::string message, std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)),
      case_(c),
      message_(std::move(message)) {}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
  const std::string name = audioSourceName(source);
  return SlidingWindowAsrError(Case::streamAlreadyExists, name,
                               "A stream already exists for source: " + name);
}
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(
    const std::string& underlyingDescription) {
  return SlidingWindowAsrError(Case::audioBufferProcessingFailed, underlyingDescription,
                               "Audio buffer processing failed: " + underlyingDescription);
}
SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(
    const std::string& underlyingDescription) {
  return SlidingWindowAsrError(Case::audioConversionFailed, underlyingDescription,
                               "Audio conversion failed: " + underlyingDescription);
}
SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(
    const std::string& underlyingDescription) {
  return SlidingWindowAsrError(Case::modelProcessingFailed, underlyingDescription,
                               "Model processing failed: " + underlyingDescription);
}
SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(const std::string& message) {
  return SlidingWindowAsrError(Case::invalidConfiguration, message,
                               "Invalid configuration: " + message);
}
SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() {
  return SlidingWindowAsrError(Case::modelsNotLoaded, "", "ASR models have not been loaded");
}
SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() {
  return SlidingWindowAsrError(Case::bufferOverflow, "", "Audio buffer overflow occurred");
}

}  // namespace drovan
