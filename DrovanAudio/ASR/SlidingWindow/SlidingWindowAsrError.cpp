/*
 * Builds the errors that the sliding-window recognizers report. Each factory pairs a case with a
 * payload and a finished sentence; the private constructor hands the case number and the sentence
 * to the platform error and keeps the case and payload itself. The two underlyingDescription
 * overloads turn a caught exception into text that a wrapping factory can quote.
 */
#include "ASR/SlidingWindow/SlidingWindowAsrError.h"

#include <utility>

namespace drovan {

// The enumerator's position becomes the numeric error code: streamAlreadyExists is 0 and
// bufferOverflow is 6, so reordering Case changes the codes.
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

std::string underlyingDescription(const std::exception& error) {
  // The pointer form of the cast yields null for other exception types instead of throwing, which
  // leaves what() as the fallback.
  if (const auto* platformError = dynamic_cast<const platform::Error*>(&error)) {
    return platformError->description();
  }
  return error.what();
}

std::string underlyingDescription(const std::exception_ptr& error) {
  try {
    // Rethrowing is the way to reach the object behind the pointer; the pointer must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return underlyingDescription(e);
  } catch (...) {
    // Reached by thrown values not derived from std::exception, such as an int, which carry no
    // text.
    return "unknown error";
  }
}

}  // namespace drovan
