/*
 * Exposes one web sign-in to JavaScript as a promise: the constructor checks the options and
 * prepares a session, Start launches it, and the session's completion or Cancel settles the
 * promise. `state` guards the order: Ready becomes Started once, and only a Started request can be
 * cancelled or completed. While Started, the object holds a strong reference to itself and keeps
 * the loop alive; release() undoes both. The completion comes in through the main queue and finds
 * the request by a weak link, so an outcome that outlives its request is only logged.
 */
#include "AuthRequest.h"

#include <syslog.h>

#include <cstring>
#include <utility>
#include <vector>

#include "AddonData.h"
#include "authenticationservices/URL.h"

namespace webauth {
namespace {

constexpr napi_property_attributes kMethodAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_configurable);

void logCompletionWithoutRequest() {
  syslog(LOG_WARNING, "WARNING: ASWebAuthenticationSession gc'd before completion");
}

// A required string option, checked in the order missing, not a string, not a platform string.
std::string requiredString(Napi::Env env, const Napi::Object& options, const std::string& name) {
  if (!options.Has(name)) throw Napi::TypeError::New(env, "expected parameter '" + name + "'");
  Napi::Value value = options.Get(name);
  if (!value.IsString()) {
    throw Napi::TypeError::New(env, "expected parameter '" + name + "' to be a string");
  }
  std::string text = value.As<Napi::String>().Utf8Value();
  // Engine strings always convert to UTF-8; what cannot become a platform (C) string is an
  // embedded NUL, which would silently cut the text short.
  if (text.find('\0') != std::string::npos) {
    throw Napi::TypeError::New(env, "expected parameter '" + name + "' to be utf-8 encoded");
  }
  return text;
}

}  // namespace

Napi::Function AuthRequest::ClassDef(Napi::Env env) {
  return DefineClass(env, "AuthRequest",
                     {
                         InstanceMethod<&AuthRequest::Start>("start", kMethodAttributes),
                         InstanceMethod<&AuthRequest::Cancel>("cancel", kMethodAttributes),
                         StaticMethod<&AuthRequest::IsAvailable>("isAvailable", kMethodAttributes),
                     });
}

AuthRequest::AuthRequest(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<AuthRequest>(info), env(info.Env()) {
  Napi::Value argument = info.Length() > 0 ? info[0] : env.Undefined();
  if (!argument.IsObject()) throw Napi::TypeError::New(env, "expected object for parameter");
  Napi::Object options = argument.As<Napi::Object>();

  std::string url = requiredString(env, options, "url");
  // Only parsing is tested here: a URL that parses but is not a web URL passes the constructor and
  // makes `start` throw later.
  if (!authservices::URL::parse(url)) {
    throw Napi::Error::New(env, "expected parameter 'url' to be a valid url");
  }
  std::string callbackScheme = requiredString(env, options, "callbackScheme");

  if (!options.Has("windowHandle")) {
    throw Napi::TypeError::New(env, "expected parameter 'windowHandle'");
  }
  Napi::Value handleValue = options.Get("windowHandle");
  if (!handleValue.IsBuffer()) {
    throw Napi::TypeError::New(env, "expected parameter 'windowHandle' to be a buffer");
  }
  auto handleBuffer = handleValue.As<Napi::Buffer<std::uint8_t>>();
  std::uint64_t windowHandle = 0;
  if (handleBuffer.Length() != sizeof(windowHandle)) {
    throw Napi::TypeError::New(
        env, "expected parameter 'windowHandle' to be the size of a window handle");
  }
  // Copied rather than cast, as the buffer's bytes need not be aligned for a 64-bit read. They are
  // taken in the machine's own order: 01 02 and six zero bytes give 513 on a little-endian
  // machine.
  std::memcpy(&windowHandle, handleBuffer.Data(), sizeof(windowHandle));

  std::vector<std::pair<std::string, std::string>> headerFields;
  // Leaving `headers` out means no extra fields; a key present with undefined or null is refused.
  if (options.Has("headers")) {
    Napi::Value headersValue = options.Get("headers");
    if (!headersValue.IsObject()) {
      throw Napi::TypeError::New(env, "expected parameter 'headers' to be an object");
    }
    Napi::Object headers = headersValue.As<Napi::Object>();
    Napi::Array names = headers.GetPropertyNames();
    for (std::uint32_t i = 0; i < names.Length(); ++i) {
      Napi::Value name = names.Get(i);
      // GetPropertyNames lists inherited enumerable names too, and those must not become header
      // fields.
      if (!headers.HasOwnProperty(name)) continue;
      std::string fieldName = name.ToString().Utf8Value();
      Napi::Value fieldValue = headers.Get(name);
      if (!fieldValue.IsString()) {
        throw Napi::TypeError::New(env, "header '" + fieldName + "' has non-string value");
      }
      headerFields.emplace_back(std::move(fieldName), fieldValue.As<Napi::String>().Utf8Value());
    }
  }

  // A count of 0 makes the reference weak, so a request that is never started can be collected;
  // Start raises it to a strong one.
  selfRef = Napi::ObjectReference::New(info.This().As<Napi::Object>(), 0);
  mainQueue = env.GetInstanceData<AddonData>()->mainQueue;
  link = std::make_shared<SessionLink>(SessionLink{this});

  std::weak_ptr<SessionLink> weakLink = link;
  std::shared_ptr<MainQueue> queue = mainQueue;
  auto completion = [weakLink, queue](
                        std::optional<std::string> callbackURL,
                        std::optional<authservices::WebAuthenticationSessionError> error) {
    // The link is tested inside the queued function, not before it, because the request may be
    // destroyed while the outcome waits its turn. Capturing by reference relies on runSync
    // blocking until the function is done with.
    bool ran = queue->runSync([&](Napi::Env) {
      if (auto live = weakLink.lock()) {
        live->request->OnComplete(std::move(callbackURL), std::move(error));
      } else {
        logCompletionWithoutRequest();
      }
    });
    if (!ran) logCompletionWithoutRequest();
  };
  session = std::make_shared<HelperSession>(
      std::move(url), authservices::Callback::customScheme(std::move(callbackScheme)),
      std::move(completion));

  provider = std::make_shared<AuthReqPresentationContextProvider>();
  // A handle of zero stands for no window and is left unset, which keeps it out of the helper's
  // request. The provider is set regardless, since a session without one completes with
  // presentationContextNotProvided.
  if (windowHandle != 0) provider->targetContentViewMaybe = windowHandle;
  session->setPresentationContextProvider(provider);

  if (!headerFields.empty()) session->setAdditionalHeaderFields(std::move(headerFields));
  state = Ready;
}

// The loop is released only from Started: leaving that state by any other way has already called
// release(), and a second call would unbalance the count taken in Start.
AuthRequest::~AuthRequest() {
  if (state == Started) mainQueue->releaseLoop();
  state = Invalid;
  selfRef.Reset();
  link.reset();
  session.reset();
}

Napi::Value AuthRequest::Start(const Napi::CallbackInfo&) {
  if (!session) throw Napi::Error::New(env, "this auth request is not initialized");
  if (state != Ready) {
    throw Napi::Error::New(env, "this auth request is in an invalid state, cannot be started");
  }
  // The promise, the reference and the state must be in place before session->start(), since
  // OnComplete may need them before that call returns.
  deferred = Napi::Promise::Deferred::New(env);
  Napi::Promise promise = deferred->Promise();
  selfRef.Ref();
  mainQueue->retainLoop();
  state = Started;
  bool started = session->start();
  // If the outcome was reported during start(), OnComplete has already released the request and
  // reset `deferred`; going on would release twice and use an empty deferred.
  if (started || state != Started) return promise;

  // Refused: let go of the object again and settle the promise, which the caller never gets
  // (so it is marked handled rather than reported as an unhandled rejection).
  state = Invalid;
  release();
  Napi::Error error =
      Napi::Error::New(env, "auth request could not be started for an unknown reason");
  promise.Get("catch").As<Napi::Function>().Call(
      promise, {Napi::Function::New(env, [](const Napi::CallbackInfo&) {})});
  deferred->Reject(error.Value());
  deferred.reset();
  throw error;
}

Napi::Value AuthRequest::Cancel(const Napi::CallbackInfo&) {
  if (!session) throw Napi::Error::New(env, "this auth request is not initialized");
  if (state != Started) {
    throw Napi::Error::New(env, "this auth request has not been started, cannot be canceled");
  }
  state = Canceled;
  // The session reports its cancellation to the completion right here, on this thread; the
  // state above makes that report change nothing.
  session->cancel();
  deferred->Reject(Napi::Error::New(env, "canceled").Value());
  deferred.reset();
  release();
  return env.Undefined();
}

// The first call for a display may block the calling thread while the helper is probed, for up to
// about 60 seconds; the answer of a probe that ended is remembered.
Napi::Value AuthRequest::IsAvailable(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), HelperSession::isAvailable());
}

void AuthRequest::OnComplete(std::optional<std::string> url,
                             std::optional<authservices::WebAuthenticationSessionError> error) {
  // Drops an outcome that comes after Cancel, which has already settled the promise and emptied
  // `deferred`.
  if (state != Started) return;
  Napi::HandleScope scope(env);
  // Held on the stack while the promise settles, now that the reference no longer holds it.
  Napi::Object self = selfRef.Value();
  static_cast<void>(self);
  release();
  state = Completed;
  // An error wins over a URL: when both came, the promise is rejected and the URL travels along as
  // `info`.
  if (error) {
    Napi::Error failure = Napi::Error::New(env, error->description());
    failure.Set("code", Napi::Number::New(env, static_cast<double>(error->code())));
    if (url) failure.Set("info", Napi::String::New(env, *url));
    deferred->Reject(failure.Value());
  } else if (url) {
    deferred->Resolve(Napi::String::New(env, *url));
  } else {
    deferred->Reject(
        Napi::Error::New(env, "the request was completed, but returned no callback url nor error")
            .Value());
  }
  deferred.reset();
}

void AuthRequest::release() {
  selfRef.Unref();
  mainQueue->releaseLoop();
}

}  // namespace webauth
