#pragma once

#include <string>

#include "platform/Error.h"

namespace foundation {

// Compression failures, with the platform's codes (5377 compression failed, 5378
// decompression failed).
class CompressionError : public platform::Error {
 public:
  enum class Code { compressionFailed = 5377, decompressionFailed = 5378 };

  CompressionError(Code code, std::string description);
  Code kind() const noexcept { return kind_; }

 private:
  Code kind_;
};

}  // namespace foundation
