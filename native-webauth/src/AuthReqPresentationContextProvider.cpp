/*
 * Answers with the stored window handle, or nothing when none was set, whichever session asks.
 */
#include "AuthReqPresentationContextProvider.h"

namespace webauth {

std::optional<authservices::PresentationAnchor>
AuthReqPresentationContextProvider::presentationAnchor(
    const authservices::WebAuthenticationSession&) {
  return targetContentViewMaybe;
}

}  // namespace webauth
