/*
 * Builds the errors of the speech model, pairing a readable message with the raw values behind it.
 * The factories all go through the private constructor, which gives the finished message to the
 * base class and keeps the case, text and numbers for the accessors and for comparison.
 */
#include "ASR/LFM3/LFM3AudioError.h"

#include <utility>

namespace drovan {

LFM3AudioError::LFM3AudioError(Case c, std::string detail, std::int64_t first, std::int64_t second,
                               const std::string& message)
    : platform::Error(errorDomain, static_cast<long>(c), message),
      case_(c),
      detail_(std::move(detail)),
      first_(first),
      second_(second) {}

LFM3AudioError LFM3AudioError::unsupportedPlatform(const std::string& message) {
  // The text is used unprefixed, so detail and message are equal here.
  return {Case::unsupportedPlatform, message, 0, 0, message};
}
LFM3AudioError LFM3AudioError::modelNotFound(const std::string& what) {
  return {Case::modelNotFound, what, 0, 0, "LFM3-Audio model not found: " + what};
}
LFM3AudioError LFM3AudioError::invalidModel(const std::string& what) {
  return {Case::invalidModel, what, 0, 0, "Invalid LFM3-Audio model: " + what};
}
LFM3AudioError LFM3AudioError::contextFull(long needed, long available) {
  // The detail stays empty; callers read the two counts from first() and second() without parsing
  // the message.
  return {Case::contextFull,
          {},
          needed,
          available,
          "LFM3-Audio context full: " + std::to_string(needed) + " positions needed, " +
              std::to_string(available) + " available"};
}
LFM3AudioError LFM3AudioError::processingFailed(const std::string& what) {
  return {Case::processingFailed, what, 0, 0, "LFM3-Audio processing failed: " + what};
}
LFM3AudioError LFM3AudioError::lowDiskSpace(std::int64_t freeBytes, const std::string& underlying) {
  return {Case::lowDiskSpace, underlying, freeBytes, 0,
          "LFM3-Audio failed to load with " + std::to_string(freeBytes / 1000000000) +
              " GB free disk; the system likely purged Core ML's compile cache mid-load. Free "
              "at least 30 GB and retry: " +
              underlying};
}
LFM3AudioError LFM3AudioError::speechNotLoaded() {
  return {Case::speechNotLoaded,
          {},
          0,
          0,
          "LFM3-Audio speech models are not loaded (load with includeSpeech: true)"};
}
LFM3AudioError LFM3AudioError::liveSessionActive() {
  return {Case::liveSessionActive,
          {},
          0,
          0,
          "A LFM3-Audio live transcription session is active; finish it first"};
}
LFM3AudioError LFM3AudioError::noLiveSession() {
  return {Case::noLiveSession,
          {},
          0,
          0,
          "No LFM3-Audio live transcription session; call startLiveTranscription() first"};
}

}  // namespace drovan
