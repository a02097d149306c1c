#pragma once

#include <optional>

#include "authenticationservices/PresentationContextProviding.h"

namespace webauth {

// Names the shell window the sign-in window belongs to. The handle is only ever compared and
// passed on as a window id, never used as a pointer.
class AuthReqPresentationContextProvider : public authservices::PresentationContextProviding {
 public:
  std::optional<authservices::PresentationAnchor> presentationAnchor(
      const authservices::WebAuthenticationSession& session) override;

  std::optional<authservices::PresentationAnchor> targetContentViewMaybe;
};

}  // namespace webauth
