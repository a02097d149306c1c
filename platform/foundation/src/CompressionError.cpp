/*
 * Passes the code on as the platform error's number and keeps the enum value in kind_.
 */
#include "foundation/CompressionError.h"

#include <utility>

namespace foundation {

CompressionError::CompressionError(Code code, std::string description)
    : platform::Error("NSCocoaErrorDomain", static_cast<long>(code), std::move(description)),
      kind_(code) {}

}  // namespace foundation
