#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AuthReqPresentationContextProvider.h"
#include "authenticationservices/Callback.h"
#include "authenticationservices/WebAuthenticationSessionError.h"

namespace webauth {

// One web sign-in, shown by the helper program native-webauth-helper in a process of its own:
// GTK cannot share a process with a host whose main thread already runs GLib's main loop or
// another GTK. One helper runs per started session; a thread of the session reads its answer,
// ends it when asked to and always reaps it.
//
// The same contract as the in-process session: the completion runs at most once, on the
// session's reader thread or, from `cancel()`, on the caller's thread. A helper that ends
// without an answer completes with neither a callback URL nor an error.
class HelperSession {
 public:
  using CompletionHandler =
      std::function<void(std::optional<std::string> callbackURL,
                         std::optional<authservices::WebAuthenticationSessionError> error)>;

  HelperSession(std::string url, authservices::Callback callback, CompletionHandler completion);
  // A helper still running is told to close its window and is reaped by the reader thread,
  // which is joined here unless it is the one delivering the completion right now or the helper
  // has answered already (the thread then reaps it on its own).
  ~HelperSession();
  HelperSession(const HelperSession&) = delete;
  HelperSession& operator=(const HelperSession&) = delete;

  // Held weakly, like the in-process session holds its provider.
  void setPresentationContextProvider(std::weak_ptr<AuthReqPresentationContextProvider> provider);
  void setAdditionalHeaderFields(std::vector<std::pair<std::string, std::string>> fields);
  void setPrefersEphemeralWebBrowserSession(bool ephemeral);

  // False when the session cannot run: started before, `url` not a web URL, the callback not
  // a valid custom scheme, no sign-in window possible here, or no helper could be started.
  bool start();
  // Reports `canceledLogin` now (unless already completed), then closes the helper's window:
  // a line on its input, SIGTERM after a short grace, SIGKILL if even that is ignored.
  void cancel();

  // True when a display can be opened and the helper can show a sign-in window there. Asks the
  // helper once per display and remembers the answer.
  static bool isAvailable();

  // How long a helper asked to close its window may take to end by itself before it is sent
  // SIGTERM, and then SIGKILL.
  struct StopGrace {
    std::chrono::milliseconds beforeTerminate{500};
    std::chrono::milliseconds beforeKill{2000};
  };
  // For tests: the grace of sessions made from now on. Returns the one it replaces.
  static StopGrace setStopGraceForTesting(StopGrace grace);
  // The helper program: $NATIVE_WEBAUTH_HELPER, else native-webauth-helper beside this module.
  static std::string helperPath();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace webauth
