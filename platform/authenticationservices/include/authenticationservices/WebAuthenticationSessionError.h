#pragma once

#include <string>

#include "platform/Error.h"

namespace authservices {

// What a web-authentication session reports instead of a callback URL.
class WebAuthenticationSessionError : public platform::Error {
 public:
  enum class Code : long {
    // The user closed the sign-in window, or the session was cancelled.
    canceledLogin = 1,
    // Nobody was there to say where the sign-in window belongs.
    presentationContextNotProvided = 2,
    presentationContextInvalid = 3,
  };

  explicit WebAuthenticationSessionError(Code code);

  Code errorCode() const { return static_cast<Code>(code_); }
  bool isCancellation() const override { return errorCode() == Code::canceledLogin; }

  static constexpr const char* kDomain = "authservices.WebAuthenticationSession";
};

}  // namespace authservices
