/*
 * Sets up the surroundings the hub tests share. HubFixture starts a loopback server and a
 * temporary folder, directs the registry to that server through REGISTRY_URL, and swaps the retry
 * sleeper for one that records each delay. These settings are process-wide, so two fixtures must
 * not overlap, and the destructor undoes them, apart from the token variables, which stay unset.
 * generatedText and readAll let a test compare a received file with what the server sent, byte by
 * byte.
 */
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "Shared/ModelHub/RetryPolicy.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "http/LoopbackHttpServer.h"
#include "oslog/LogCapture.h"

namespace drovan::testing {

// Collects the log lines written while the object lives.
class LogCapture {
 public:
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    for (const auto& record : capture_.records()) lines.push_back(record.message);
    return lines;
  }
  bool contains(const std::string& text) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  oslog::LogCapture capture_;
};

// A loopback hub, the registry pointed at it, retries without real waits, online, no token.
class HubFixture {
 public:
  HubFixture() {
    // Pointed at the loopback hub the way a deployment would be.
    ModelRegistry::resetForTesting();
    ::unsetenv("MODEL_REGISTRY_URL");
    ::setenv("REGISTRY_URL", server.baseURL().c_str(), 1);
    ModelHub::setOfflineMode(false);
    for (const char* v : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
      ::unsetenv(v);
    }
    // The hook captures this fixture, so the destructor must put the previous sleeper back before
    // delays_ is destroyed.
    previousSleeper_ = RetryPolicy::setSleeperForTesting([this](double seconds) {
      std::lock_guard lock(delaysMutex_);
      delays_.push_back(seconds);
    });
  }
  ~HubFixture() {
    RetryPolicy::setSleeperForTesting(previousSleeper_);
    ModelHub::setOfflineMode(false);
    ModelRegistry::resetForTesting();
    ::unsetenv("REGISTRY_URL");
  }
  std::vector<double> delays() const {
    std::lock_guard lock(delaysMutex_);
    return delays_;
  }

  testsupport::LoopbackHttpServer server;
  foundation::TemporaryDirectory temp;

 private:
  mutable std::mutex delaysMutex_;
  std::vector<double> delays_;
  RetryPolicy::Sleeper previousSleeper_;
};

// Builds byte i from generatedByte(i), the same source the scripted responses use, so a length is
// enough to know the whole expected body.
inline std::string generatedText(std::uint64_t length) {
  std::string s(length, '\0');
  for (std::uint64_t i = 0; i < length; ++i) {
    s[i] = static_cast<char>(testsupport::ScriptedResponse::generatedByte(i));
  }
  return s;
}

inline std::string readAll(const std::filesystem::path& p) {
  return foundation::FileManager::readFile(p);
}

}  // namespace drovan::testing
