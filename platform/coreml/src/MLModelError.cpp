/*
 * Builds model errors: the base class receives the code as a number, errorCode_ keeps it typed.
 */
#include "coreml/MLModelError.h"

namespace coreml {

MLModelError::MLModelError(Code code, std::string description)
    : platform::Error(errorDomain, static_cast<long>(code), std::move(description)),
      errorCode_(code) {}

}  // namespace coreml
