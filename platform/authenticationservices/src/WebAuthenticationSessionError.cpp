/*
 * Turns an error code into a platform error carrying a domain, the code's number and a fixed
 * English sentence.
 */
#include "authenticationservices/WebAuthenticationSessionError.h"

namespace authservices {
namespace {

std::string describe(WebAuthenticationSessionError::Code code) {
  using Code = WebAuthenticationSessionError::Code;
  switch (code) {
    case Code::canceledLogin:
      return "The sign-in was canceled.";
    case Code::presentationContextNotProvided:
      return "The sign-in window has no window to belong to.";
    case Code::presentationContextInvalid:
      return "The window for the sign-in is not valid.";
  }
  // Reached by a value with no case above; without a default label, compilers can warn about an
  // unhandled enumerator.
  return "The sign-in failed.";
}

}  // namespace

WebAuthenticationSessionError::WebAuthenticationSessionError(Code code)
    : platform::Error(kDomain, static_cast<long>(code), describe(code)) {}

}  // namespace authservices
