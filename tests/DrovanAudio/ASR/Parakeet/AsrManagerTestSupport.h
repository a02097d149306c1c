/*
 * Gives tests a working manager built on a small generated bundle: the bundle is written to a
 * temporary folder, wrapped in a manager, and a decoder state is sized from that manager's layer
 * count. Token ids are looked up from readable pieces, so expectations can be written as words. An
 * environment variable can also be changed for the length of a scope.
 */
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrManager.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "audio/TestAudio.h"

namespace asrtest {

namespace tb = test_support::asrmodels;

// Bundles written once per test program, one folder per set of options.
inline drovan::AsrModels bundle(drovan::AsrModelVersion version = drovan::AsrModelVersion::v3,
                                const std::string& variant = "plain",
                                const tb::BundleOptions& base = {}) {
  static test_support::audio::TempDir root;
  tb::BundleOptions options = base;
  options.version = version;
  // The folder name holds the version and the variant but not the other options, so a caller with
  // a different base needs its own variant name; otherwise the bundle already written there is
  // loaded.
  const auto folder = root / (std::to_string(static_cast<int>(version)) + "-" + variant);
  return std::filesystem::exists(folder) ? tb::loadParakeetBundle(folder, options)
                                         : tb::makeParakeetBundle(folder, options);
}

inline std::unique_ptr<drovan::AsrManager> manager(const drovan::AsrModels& models,
                                                   drovan::ASRConfig config = drovan::ASRConfig()) {
  return std::make_unique<drovan::AsrManager>(config, models);
}

inline drovan::TdtDecoderState freshState(const drovan::AsrManager& m) {
  return drovan::TdtDecoderState::make(m.decoderLayerCount());
}

inline std::vector<int> ids(std::initializer_list<const char*> pieces) {
  std::vector<int> out;
  for (const char* p : pieces) out.push_back(tb::token(p));
  return out;
}

// Sets an environment variable for a scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace asrtest
