#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Error.h"

namespace drovan {

// Failures of AudioConverter; description() gives the user-facing text.
class AudioConverterError : public platform::Error {
 public:
  enum class Code {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
  };

  // "Audio conversion failed: " + the underlying description, or "Unknown error".
  static AudioConverterError conversionFailed(std::optional<std::string> underlying);
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
  static AudioConverterError failedToCreateConverter();
  static AudioConverterError failedToCreateBuffer();
  static AudioConverterError sampleBufferFormatMissing();
  static AudioConverterError failedToCreateSourceFormat();

  Code errorCase() const { return errorCode_; }
  // The status of sampleBufferCopyFailed; 0 otherwise.
  std::int32_t status() const { return status_; }

 private:
  AudioConverterError(Code code, std::string description, std::int32_t status = 0);
  Code errorCode_;
  std::int32_t status_;
};

}  // namespace drovan
