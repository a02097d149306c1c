/*
 * Plays a model hub for tests: it points the registry at a loopback server, turns a local folder
 * into listing and file routes, and checks that a broken download resumes. The constructor changes
 * environment variables, the offline mode and the retry sleeper, which belong to the whole
 * process, so two hubs must not live at once.
 */
#include "hub/LoopbackHub.h"

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "cryptokit/SHA256.h"
#include "foundation/FileManager.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {
// Cleared so that a developer's own token or registry setting cannot affect a test.
const char* const kTokenVariables[] = {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                                       "HUGGINGFACEHUB_API_TOKEN", "MODEL_REGISTRY_URL"};
}

LoopbackHub::LoopbackHub(Mode mode) : mode_(mode) {
  drovan::ModelRegistry::resetForTesting();
  for (const char* v : kTokenVariables) ::unsetenv(v);
  ::setenv("REGISTRY_URL", server.baseURL().c_str(), 1);
  drovan::ModelHub::setOfflineMode(false);
  // Retries go through a sleeper that returns at once, so tests need not wait for back-off.
  previousSleeper_ = drovan::RetryPolicy::setSleeperForTesting([](double) {});
}

LoopbackHub::~LoopbackHub() {
  drovan::RetryPolicy::setSleeperForTesting(previousSleeper_);
  drovan::ModelHub::setOfflineMode(false);
  ::unsetenv("REGISTRY_URL");
  drovan::ModelRegistry::resetForTesting();
}

// Publishes each folder as its own listing. For a file a/b.bin in repository r at main, tree/main
// lists the directory "a", tree/main/a lists "a/b.bin", and the bytes are at
// /r/resolve/main/a/b.bin.
void LoopbackHub::serveFolder(const std::string& repo, const fs::path& source,
                              const std::string& revision) {
  // A std::function so that the lambda can call itself by name for subfolders.
  std::function<void(const fs::path&, const std::string&)> serve = [&](const fs::path& dir,
                                                                       const std::string& rel) {
    nlohmann::json entries = nlohmann::json::array();
    std::vector<fs::directory_entry> items{fs::directory_iterator(dir), fs::directory_iterator()};
    // Directory iteration has no fixed order; sorting makes the listing repeatable.
    std::sort(items.begin(), items.end());
    for (const auto& item : items) {
      const std::string p = (rel.empty() ? "" : rel + "/") + item.path().filename().string();
      if (item.is_directory()) {
        entries.push_back({{"type", "directory"}, {"path", p}});
        serve(item.path(), p);
      } else {
        std::string body = foundation::FileManager::readFile(item.path());
        // Size and hash describe the real file in every mode, which is what makes an oversized
        // answer detectable.
        nlohmann::json entry = {{"type", "file"},
                                {"path", p},
                                {"size", body.size()},
                                {"lfs", {{"oid", cryptokit::SHA256::hash(body)}}}};
        if (mode_ == Mode::oversizedWithoutSizes) entry.erase("size");
        entries.push_back(std::move(entry));
        ScriptedResponse answer = ScriptedResponse::file(std::move(body));
        // The oversized body is chunked, so no Content-Length reveals its size before the bytes
        // arrive.
        if (mode_ != Mode::truthful) {
          answer = ScriptedResponse::generated(kOversizedBodyLength);
          answer.chunked = true;
        }
        server.route("/" + repo + "/resolve/" + revision + "/" + p, std::move(answer));
      }
    }
    server.route("/api/models/" + repo + "/tree/" + revision + (rel.empty() ? "" : "/" + rel),
                 ScriptedResponse::file(entries.dump()));
  };
  serve(source, "");
}

// Returns an empty string on success, otherwise what went wrong. `fetch` must request `file` at
// revision main and throw when its transfer fails.
std::string LoopbackHub::breakThenResume(const std::string& repo, const fs::path& source,
                                         const std::string& file, const fs::path& local,
                                         const std::function<void()>& fetch) {
  const std::string body = foundation::FileManager::readFile(source / file);
  // With at least 8 bytes, a cut after 4 leaves a real part both received and missing.
  if (body.size() < 8) return "the file is too short to break";
  const std::string path = "/" + repo + "/resolve/main/" + file;
  auto broken = ScriptedResponse::file(body);
  broken.dropAfterBytes = 4;
  broken.chunkSize = 4;
  server.route(path, broken);
  // The exception is the expected outcome here; returning normally is the failure.
  try {
    fetch();
    return "the call whose transfer broke succeeded";
  } catch (...) {
  }
  server.route(path, ScriptedResponse::file(body));
  // Taken after the broken call, so only requests of the second call can raise the count.
  const auto before = server.requests(path).size();
  try {
    fetch();
  } catch (...) {
    return "the next call failed: " + drovan::errorDescription(std::current_exception());
  }
  const auto requests = server.requests(path);
  if (requests.size() == before) return "the next call trusted the broken bundle";
  // The last request must ask for a range, which shows that the partial file was continued.
  if (!requests.back().header("Range")) return "the broken transfer was started over";
  if (!fs::exists(local) || foundation::FileManager::readFile(local) != body) {
    return "the file is not whole after the next call";
  }
  return {};
}

// Counts every recorded request, so retries and paths without a route are included.
std::size_t LoopbackHub::fileRequests() const {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path.find("/resolve/") != std::string::npos;
  return n;
}

std::size_t LoopbackHub::listingRequests() const {
  std::size_t n = 0;
  // rfind at position 0 tests for a prefix.
  for (const auto& r : server.requests()) n += r.path.rfind("/api/models/", 0) == 0;
  return n;
}

}  // namespace testsupport
