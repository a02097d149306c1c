/*
 * Passes the code on to platform::Error as a number, so fileUnreadable becomes 2.
 */
#include "cryptokit/CryptoError.h"

#include <utility>

namespace cryptokit {

CryptoError::CryptoError(Code code, std::string description)
    : platform::Error("CryptoKit", static_cast<long>(code), std::move(description)), kind_(code) {}

}  // namespace cryptokit
