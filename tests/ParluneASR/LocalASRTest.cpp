// The façade's preparation against mirror sites and a model hub on 127.0.0.1: what is fetched
// from where, in which order, with which progress, and what happens when a site fails or the
// preparation is cancelled.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Engine/LocalASR.h"
#include "Shared/Catalogue/Repo.h"
#include "bundles/TinyBundles.h"
#include "cryptokit/SHA256.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "http/LoopbackHttpServer.h"
#include "hub/LoopbackHub.h"
#include "platform/Error.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlune::LocalASR;
using parlune::LocalEngineKind;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;

// A mirror site: publishes local folders as model variants under "/mirror/", each file cut into
// parts of at most 64 KiB.
class Mirror {
 public:
  // Builds the manifest while it registers one route per part, so the digests and sizes in the
  // manifest come from the same bytes the server will send. A file of 150,000 bytes becomes parts
  // of 65,536, 65,536 and 18,928 bytes under "blobs/0/0" to "blobs/0/2". `folder` must exist,
  // because the directory iterator throws otherwise.
  void publish(const std::string& variant, const fs::path& folder) {
    nlohmann::json files = nlohmann::json::array();
    std::int64_t total = 0;
    std::vector<fs::path> items;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      if (item.is_regular_file()) items.push_back(item.path());
    }
    // Directory iteration has no defined order; sorting ties each blob index to the same file on
    // every run.
    std::sort(items.begin(), items.end());
    for (std::size_t f = 0; f < items.size(); ++f) {
      const std::string content = foundation::FileManager::readFile(items[f]);
      nlohmann::json parts = nlohmann::json::array();
      // An empty file does not enter this loop, so it is listed with size 0 and an empty parts
      // array.
      for (std::size_t offset = 0, p = 0; offset < content.size(); offset += kPartSize, ++p) {
        const std::string key = "blobs/" + std::to_string(f) + "/" + std::to_string(p);
        const std::string piece = content.substr(offset, kPartSize);
        parts.push_back({{"key", key},
                         {"size", static_cast<std::int64_t>(piece.size())},
                         {"sha256", cryptokit::SHA256::hash(piece)}});
        server.route("/mirror/" + variant + "/" + key, ScriptedResponse::file(piece));
      }
      files.push_back({{"path", fs::relative(items[f], folder).generic_string()},
                       {"size", static_cast<std::int64_t>(content.size())},
                       {"sha256", cryptokit::SHA256::hash(content)},
                       {"parts", parts}});
      total += static_cast<std::int64_t>(content.size());
    }
    // The manifest is routed last because its byte total and file list are known only after the
    // loop.
    server.route(
        manifestPath(variant),
        ScriptedResponse::file(
            nlohmann::json{{"variant", variant}, {"bytes", total}, {"files", files}}.dump()));
  }
  static std::string manifestPath(const std::string& variant) {
    return "/mirror/" + variant + "/manifest.json";
  }
  // The site with these settings: no waits between attempts, no proxies, nothing pinned.
  LocalASR::Fetching fetching() const {
    // The source URL carries this server's port, so the returned settings are of use only while
    // the Mirror lives.
    LocalASR::Fetching fetching;
    fetching.sources = {*urlsession::URL::fromString(server.url("/mirror/"))};
    fetching.options.pinnedManifestDigests = {};
    fetching.options.retryDelay = [](int) { return parlune::ModelFetcher::Clock::duration{}; };
    fetching.options.reportInterval = 10ms;
    fetching.options.proxies = urlsession::ProxySettings::direct();
    return fetching;
  }
  // Keeps the order and the repeats of the server's request list, so a test can check which
  // manifest was asked for first and how often.
  std::vector<std::string> manifestsAsked() const {
    std::vector<std::string> asked;
    for (const auto& r : server.requests()) {
      if (r.path.ends_with("/manifest.json")) asked.push_back(r.path);
    }
    return asked;
  }

  LoopbackHttpServer server;

 private:
  static constexpr std::size_t kPartSize = 64 * 1024;
};

// Progress values and whether `loading` ran, from whatever thread.
struct Preparation {
  // The returned callback holds `this`, so the Preparation must outlive the call it is passed to.
  LocalASR::Progress progress() {
    return [this](double value) {
      std::lock_guard lock(mutex);
      values.push_back(value);
    };
  }
  // Copies the values at the moment loading starts; progress reported later goes to `values` alone
  // and cannot hide a fetch that had not reached 1 by then.
  std::function<void()> loading() {
    return [this] {
      std::lock_guard lock(mutex);
      beforeLoading = values;
      loaded = true;
    };
  }
  // Guards the three fields below while a preparation runs. The tests read them without it, once
  // `prepare` or the task has ended.
  std::mutex mutex;
  std::vector<double> values, beforeLoading;
  bool loaded = false;
};

// Each test gets its own hub and its own temporary folder. What is published and what is installed
// live in sibling folders, so writing a source model cannot make it look installed.
class LocalASRTest : public ::testing::Test {
 protected:
  void SetUp() override { hub_.emplace(); }
  void TearDown() override { hub_.reset(); }

  fs::path models() const { return temp_.path() / "models"; }
  fs::path source(const std::string& name) const { return temp_.path() / "published" / name; }
  void serveOnHub(drovan::Repo repo, const fs::path& folder) {
    hub_->serveFolder(repo.remotePath(), folder, repo.revision());
  }
  // The private models folder, with missing models fetched from `mirror`.
  LocalASR::Setup setup(const Mirror& mirror) const { return {models(), mirror.fetching()}; }
  bool installed(LocalEngineKind kind) const { return LocalASR::installed(kind, models()); }

  foundation::TemporaryDirectory temp_{"local-asr-test"};
  // Optional so that SetUp starts the hub and TearDown stops it, which is before the temporary
  // folder with the served files goes away.
  std::optional<testsupport::LoopbackHub> hub_;
};

// The hub runs but has nothing to serve here, so its request list shows whether the preparation
// turned to it at all.
TEST_F(LocalASRTest, MirrorFetchTakesTheVoiceModelFirstThenTheEngineAndMarksItComplete) {
  Mirror mirror;
  testsupport::bundles::writeSileroRepository(source("vad"));
  testsupport::bundles::writeMandarinCtcFolder(source("zh"));
  mirror.publish("silero-vad", source("vad"));
  mirror.publish("parakeet-ctc-0.6b-zh-cn", source("zh"));

  EXPECT_FALSE(installed(LocalEngineKind::parakeetZh));
  LocalASR asr(LocalEngineKind::parakeetZh, setup(mirror));
  Preparation run;
  asr.prepare(run.loading(), run.progress());

  // Comparing whole lists checks the order and also that neither manifest was asked for twice.
  EXPECT_EQ(mirror.manifestsAsked(),
            (std::vector<std::string>{Mirror::manifestPath("silero-vad"),
                                      Mirror::manifestPath("parakeet-ctc-0.6b-zh-cn")}));
  EXPECT_TRUE(fs::exists(models() / "parakeet-ctc-0.6b-zh-cn" / ".complete"));
  EXPECT_TRUE(installed(LocalEngineKind::parakeetZh));
  EXPECT_EQ(hub_->server.requests().size(), 0u);  // everything came from the mirror

  // 0 → 0.01 over the voice model, 0.01 → 1 over the engine's variant, all before loading.
  const auto& values = run.beforeLoading;
  ASSERT_TRUE(run.loaded);
  ASSERT_FALSE(values.empty());
  EXPECT_DOUBLE_EQ(values.front(), 0.0);
  // `find` compares exactly, so the step between the two models has to be reported as 0.01 itself
  // and not as a value close to it.
  EXPECT_NE(std::find(values.begin(), values.end(), 0.01), values.end());
  EXPECT_DOUBLE_EQ(values.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

// Both kinds meet the same failure, a mirror without their variant. The hub serves a model for
// sensevoice, which is then installed from there, while parakeetZh has to throw without asking the
// hub.
TEST_F(LocalASRTest, FailingMirrorFallsBackToTheHubOnlyForHubBackedKinds) {
  testsupport::bundles::writeSileroRepository(source("vad"));
  testsupport::bundles::writeSenseVoiceRepository(source("sensevoice"));
  testsupport::bundles::writeMandarinCtcFolder(source("zh"));
  serveOnHub(drovan::Repo::vad, source("vad"));
  serveOnHub(drovan::Repo::senseVoiceSmall, source("sensevoice"));
  struct Case {
    const char* name;
    LocalEngineKind kind;
    bool prepared;
  };
  const Case cases[] = {
      {"sensevoice", LocalEngineKind::sensevoice, true},
      {"parakeetZh", LocalEngineKind::parakeetZh, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the voice model left by the first case would still be in place, and the second
    // case could not show that it was fetched from its own mirror.
    fs::remove_all(models());
    // The voice model comes from the mirror; the engine's variant is not there.
    Mirror mirror;
    mirror.publish("silero-vad", source("vad"));
    // Both cases share the hub, so the requests of the first case must be left out when the second
    // one is judged.
    const auto hubRequestsBefore = hub_->server.requests().size();
    LocalASR asr(c.kind, setup(mirror));
    Preparation run;
    if (c.prepared) {
      asr.prepare(run.loading(), run.progress());
      EXPECT_TRUE(installed(c.kind));
      EXPECT_GT(hub_->fileRequests(), 0u);
    } else {
      EXPECT_ANY_THROW(asr.prepare(run.loading(), run.progress()));
      EXPECT_FALSE(run.loaded);
      EXPECT_EQ(hub_->server.requests().size(), hubRequestsBefore);
      EXPECT_FALSE(fs::exists(models() / "parakeet-ctc-0.6b-zh-cn" / ".complete"));
    }
    // The count is the same for both outcomes: the voice model's manifest and the engine's are
    // asked of the mirror before the hub or the error takes over.
    EXPECT_EQ(mirror.manifestsAsked().size(), 2u);
    EXPECT_TRUE(fs::exists(models() / "silero-vad"));
  }
}

// The hub holds both models, so a fallback would succeed if it were tried. That is what gives the
// empty request list at the end its meaning.
TEST_F(LocalASRTest, CancelledPreparationNeverFallsBackToTheHub) {
  testsupport::bundles::writeSileroRepository(source("vad"));
  testsupport::bundles::writeSenseVoiceRepository(source("sensevoice"));
  serveOnHub(drovan::Repo::vad, source("vad"));
  serveOnHub(drovan::Repo::senseVoiceSmall, source("sensevoice"));
  Mirror mirror;
  // Left alone, this would end as a plain site failure after 20 s, the kind that leads to the hub.
  // The cancellation has to arrive during the delay.
  auto slow = ScriptedResponse::withStatus(404);
  slow.delayBeforeHeaders = 20s;
  mirror.server.route(Mirror::manifestPath("silero-vad"), slow);

  LocalASR asr(LocalEngineKind::sensevoice, setup(mirror));
  Preparation run;
  // Runs on a task so that this thread can cancel it. The loop below waits for the first request,
  // which proves the fetch is under way before the cancel.
  auto task = dispatch::TaskHandle<void>::run([&] { asr.prepare(run.loading(), run.progress()); });
  while (mirror.server.requests().empty()) std::this_thread::sleep_for(5ms);
  task.cancel();
  try {
    task.value();
    FAIL() << "the preparation was not cancelled";
  } catch (const std::exception& e) {
    // The error must be the cancellation itself and not a site error, or a caller could not tell
    // the two apart.
    EXPECT_TRUE(platform::isCancellation(e)) << e.what();
  }
  EXPECT_FALSE(run.loaded);
  EXPECT_TRUE(hub_->server.requests().empty());
  EXPECT_FALSE(installed(LocalEngineKind::sensevoice));
}

}  // namespace
