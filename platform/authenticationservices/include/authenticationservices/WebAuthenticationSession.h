#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "authenticationservices/Callback.h"
#include "authenticationservices/PresentationContextProviding.h"
#include "authenticationservices/WebAuthenticationSessionError.h"

namespace authservices {

struct SessionCore;

// One web sign-in: a window (transient for the provider's anchor window) shows `url`; the
// first navigation to the callback ends it with that URL, closing the window ends it with
// `canceledLogin`. A page whose web process ends is asked for afresh (with the header fields);
// the fourth time its process ends, the session ends as if the window had been closed. Construct,
// configure and start from one thread; the completion runs at most once, on the UI thread or, from
// `cancel()`, on the caller's thread.
class WebAuthenticationSession {
 public:
  using CompletionHandler = std::function<void(std::optional<std::string> callbackURL,
                                               std::optional<WebAuthenticationSessionError> error)>;

  WebAuthenticationSession(std::string url, Callback callback, CompletionHandler completion);
  // Releases the session without cancelling it: an open window stays until the user ends it.
  ~WebAuthenticationSession();
  WebAuthenticationSession(const WebAuthenticationSession&) = delete;
  WebAuthenticationSession& operator=(const WebAuthenticationSession&) = delete;

  // Held weakly.
  void setPresentationContextProvider(std::weak_ptr<PresentationContextProviding> provider);
  // Sent with the requests for `url` only (the first one, and those after its web process ended).
  // Fields that cannot go into an HTTP header (bad name, line breaks in the value) are left out.
  void setAdditionalHeaderFields(std::vector<std::pair<std::string, std::string>> fields);
  // A private profile whose cookies and storage vanish with the window (the default), or the
  // persistent profile shared by every sign-in of this program.
  void setPrefersEphemeralWebBrowserSession(bool ephemeral);

  // False when the session cannot run: started before, `url` not a web URL, the callback not
  // a valid custom scheme, no display to show the window on, or a host that runs GLib's main
  // loop itself.
  bool start();
  // Ends a started session: the window closes and the completion gets `canceledLogin` now,
  // unless it has already run.
  void cancel();

  // True where a display can be opened and the sign-in window can be shown (which also needs
  // GLib's default main context to be free for the sign-in windows' own thread).
  static bool isAvailable();

 private:
  std::shared_ptr<SessionCore> core_;
};

}  // namespace authservices
