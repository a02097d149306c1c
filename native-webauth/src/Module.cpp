/*
 * Registers the addon: stores a new completion queue in the environment's instance data, which
 * then owns it, and exports the `AuthRequest` class.
 */
#include <napi.h>

#include <memory>

#include "AddonData.h"
#include "AuthRequest.h"

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  auto data = std::make_unique<webauth::AddonData>(webauth::MainQueue::create(env));
  env.SetInstanceData<webauth::AddonData>(data.release());
  exports.Set("AuthRequest", webauth::AuthRequest::ClassDef(env));
  return exports;
}

}  // namespace

NODE_API_MODULE(native_webauth, Init)
