#pragma once

#include <string>

#include "platform/Error.h"

namespace cryptokit {

// Failures of the hashing layer: the digest engine refused to start or update (practically
// never), or a file to hash could not be opened or read.
class CryptoError : public platform::Error {
 public:
  enum class Code { digestFailed = 1, fileUnreadable = 2 };

  CryptoError(Code code, std::string description);
  Code kind() const noexcept { return kind_; }

 private:
  Code kind_;
};

}  // namespace cryptokit
