#pragma once

#include <cstdint>
#include <optional>

namespace authservices {

class WebAuthenticationSession;

// An X11 window id: the sign-in window stays on top of it.
using PresentationAnchor = std::uint64_t;

// Tells a session which window its sign-in window belongs to. A session refers to its provider
// only weakly: whoever creates the session keeps the provider alive for the session's life.
class PresentationContextProviding {
 public:
  virtual ~PresentationContextProviding() = default;
  virtual std::optional<PresentationAnchor> presentationAnchor(
      const WebAuthenticationSession& session) = 0;
};

}  // namespace authservices
