#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "AuthReqPresentationContextProvider.h"
#include "HelperSession.h"
#include "MainQueue.h"

namespace webauth {

// One web sign-in attempt, as the JavaScript class "AuthRequest".
class AuthRequest : public Napi::ObjectWrap<AuthRequest> {
 public:
  enum State : std::int32_t { Invalid = 0, Ready = 1, Started = 2, Canceled = 3, Completed = 4 };

  static Napi::Function ClassDef(Napi::Env env);

  explicit AuthRequest(const Napi::CallbackInfo& info);
  ~AuthRequest() override;

 private:
  // What a session's completion holds of its request: it lives exactly as long as the request
  // holds that session, so a live link means "this request, still with that session".
  struct SessionLink {
    AuthRequest* request;
  };

  Napi::Value Start(const Napi::CallbackInfo& info);
  Napi::Value Cancel(const Napi::CallbackInfo& info);
  static Napi::Value IsAvailable(const Napi::CallbackInfo& info);

  void OnComplete(std::optional<std::string> url,
                  std::optional<authservices::WebAuthenticationSessionError> error);
  // Leaves `Started`: the object may be collected again and the loop may go idle.
  void release();

  std::shared_ptr<HelperSession> session;
  Napi::Env env;
  std::optional<Napi::Promise::Deferred> deferred;
  Napi::ObjectReference selfRef;
  State state = Invalid;
  // The session holds its provider weakly; the request owns it for the session's life.
  std::shared_ptr<AuthReqPresentationContextProvider> provider;
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<MainQueue> mainQueue;
};

}  // namespace webauth
