/*
 * Builds the errors of audio conversion: each factory pairs a case with its finished message, and
 * the constructor passes both to platform::Error under one fixed domain string. The numeric code
 * is the case's position in the enum, so reordering or inserting cases changes the codes callers
 * see.
 */
#include "Shared/Audio/AudioConverterError.h"

namespace drovan {

AudioConverterError::AudioConverterError(Code code, std::string description, std::int32_t status)
    : platform::Error("DrovanAudio.AudioConverterError", static_cast<long>(code),
                      std::move(description)),
      errorCode_(code),
      status_(status) {}

// Only an absent value gives "Unknown error"; an empty string that is present leaves nothing after
// the colon.
AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlying) {
  return {Code::conversionFailed,
          "Audio conversion failed: " + (underlying ? *underlying : std::string("Unknown error"))};
}
// The status goes into both the text and the field, so callers need not parse the message.
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  return {Code::sampleBufferCopyFailed,
          "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")",
          status};
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
  return {Code::failedToCreateConverter, "Failed to create audio converter"};
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return {Code::failedToCreateBuffer, "Failed to create conversion buffer"};
}
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
  return {Code::sampleBufferFormatMissing,
          "Sample buffer is missing a valid audio format description."};
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return {Code::failedToCreateSourceFormat,
          "Failed to create a source audio format description for CMSampleBuffer."};
}

}  // namespace drovan
