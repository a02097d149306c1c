#pragma once

#include <string>

#include "platform/Error.h"

namespace coreml {

// Errors of the Core ML layer, in the platform's "com.apple.CoreML" domain with its codes.
class MLModelError : public platform::Error {
 public:
  enum class Code : long {
    generic = 0,
    featureType = 1,
    io = 3,
    customLayer = 4,
    customModel = 5,
    update = 6,
    parameters = 7,
    modelDecryptionKeyFetch = 8,
    modelDecryption = 9,
    modelCollection = 10,
    predictionCancelled = 11,
  };

  static constexpr const char* errorDomain = "com.apple.CoreML";

  MLModelError(Code code, std::string description);

  Code errorCode() const noexcept { return errorCode_; }
  bool isCancellation() const override { return errorCode_ == Code::predictionCancelled; }

 private:
  Code errorCode_;
};

}  // namespace coreml
