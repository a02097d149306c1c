#pragma once

#include <string>

#include "platform/Error.h"

namespace avf {

// The one error type of the audio layer. Codes mirror the platform's four-character
// status codes where it has one for the case, so that logs read alike.
class AVError : public platform::Error {
 public:
  enum class Code {
    fileNotFound,           // the path names no file
    permissionDenied,       // the file exists but cannot be read
    unsupportedFileType,    // no demuxer recognises the bytes
    unsupportedDataFormat,  // no decoder for the stream, or no audio stream at all
    invalidFile,            // the container is corrupt or truncated
    readFailed,             // decoding or reading failed part-way through
    invalidFormat,          // a format with impossible parameters
    invalidBuffer,          // a buffer whose format or capacity does not fit the operation
    conversionFailed,       // the converter could not run
  };

  AVError(Code code, std::string description);

  Code errorCode() const { return errorCode_; }

  static const char* domainName() { return "com.apple.coreaudio.avfaudio"; }

 private:
  Code errorCode_;
};

}  // namespace avf
