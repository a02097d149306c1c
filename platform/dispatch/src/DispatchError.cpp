/*
 * Hands the base error the numeric code and keeps the typed one in kind_.
 */
#include "dispatch/DispatchError.h"

#include <utility>

namespace dispatch {

DispatchError::DispatchError(Code code, std::string description)
    : platform::Error("Dispatch", static_cast<long>(code), std::move(description)), kind_(code) {}

}  // namespace dispatch
