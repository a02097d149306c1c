/*
 * Builds errors from a domain, code and description, and tells cancellation apart from other
 * failures, also behind an exception_ptr.
 */
#include "platform/Error.h"

#include <utility>

namespace platform {

Error::Error(std::string domain, long code, std::string description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

const char* Error::what() const noexcept {
  try {
    // Kept in the object so that the returned pointer outlives this call; making the string may
    // throw, hence the fixed text below.
    what_ = description();
    return what_.c_str();
  } catch (...) {
    return "error";
  }
}

CancellationError::CancellationError()
    : Error("Swift.CancellationError", 1, "The operation was cancelled.") {}

bool isCancellation(const std::exception& error) noexcept {
  if (auto* e = dynamic_cast<const Error*>(&error)) return e->isCancellation();
  return false;
}

bool isCancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    // Rethrowing is the standard way to reach the object behind the pointer.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isCancellation(e);
  } catch (...) {
    return false;
  }
}

}  // namespace platform
