/*
 * Exercises loading of the Chatterbox model set from a cache folder and a loopback hub, including
 * missing files, corrupt files, broken transfers and offline mode. The suite writes one complete
 * source set; each test copies it into its own folder, damages or removes part of the copy, loads
 * it, and then looks at the hub's requests, the files on disk and the log. The last tests cover
 * the manager on top of the loader, the default cache folder and the timing line. Offline mode is
 * shared between tests, so it is reset after each one.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ChatterboxTestFiles.h"
#include "ChatterboxTestModels.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/AssetDownloader.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/ChatterboxManager.h"
#include "TTS/Chatterbox/ChatterboxModels.h"
#include "coreml/MLModelError.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace chatterbox_models_test {

namespace fs = std::filesystem;
namespace Names = ModelNames::Chatterbox;
using foundation::FileManager;

constexpr const char* kRepo = "DrovanInference/chatterbox-multilingual-coreml";
// Requests for file contents start with this path; what follows it is the file's name within the
// repository.
const std::string kResolve = std::string("/") + kRepo + "/resolve/main/";

// The published widths with a two-layer, 16-value cache: the loader's checks pass and the
// loop runs quickly.
ChatterboxGeometry layout() {
  ChatterboxGeometry g;
  g.layerCount = 2;
  g.kvLayerSize = 16;
  return g;
}

// One complete model folder, written once for all tests of this file.
class ChatterboxModelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the folder is made when the suite starts, not during static
    // initialization.
    source_ = new foundation::TemporaryDirectory("chatterbox-source-");
    chatterboxtest::ModelSpec spec;
    spec.geometry = layout();
    spec.script = {{100, 100, 300}, {1, 1, 1}, {0, 1, 2}};
    // Must agree with the 34 rows of the voice file written below; the tests read the same number
    // back from the loaded voice.
    spec.condRows = 34;
    spec.textTokens = 6;
    chatterboxtest::writeModels(source(), spec);
    chatterboxtest::writeFile(source() / Names::tablesFile, chatterboxtest::multilingualTables());
    chatterboxtest::writeFile(source() / Names::defaultVoiceFile,
                              chatterboxtest::multilingualVoice(34, 4));
    std::vector<std::pair<std::string, int>> vocab = {{"[UNK]", 1}, {".", 4}};
    // Letters take ids 10 (a) to 35 (z), which keeps them clear of ids 1 to 4 used by the special
    // entries and the full stop.
    for (char c = 'a'; c <= 'z'; ++c) vocab.push_back({std::string(1, c), 10 + (c - 'a')});
    chatterboxtest::writeFile(
        source() / Names::tokenizerFile,
        chatterboxtest::tokenizerJson(vocab, {}, {{"[en]", 2}, {"[SPACE]", 3}}));
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  static fs::path source() { return source_->path(); }

  // Runs even when a fatal assertion ends a test early, so offline mode can't leak into the next
  // test.
  void TearDown() override { ModelHub::setOfflineMode(false); }

  // The base folder with a copy of the complete set, less `missing`.
  fs::path cached(const std::vector<std::string>& missing = {}) {
    // The copy doesn't overwrite, so a second call in one test fails unless the repository folder
    // is removed first. The entries in `missing` have to be plain files, since fs::remove throws
    // on a folder that isn't empty. The base folder is returned because the loader adds the
    // repository folder's name itself.
    const auto repoDir = dir.path() / "chatterbox-multilingual";
    fs::copy(source(), repoDir, fs::copy_options::recursive);
    for (const auto& name : missing) fs::remove(repoDir / name);
    return dir.path();
  }
  fs::path repoDir() const { return dir.path() / "chatterbox-multilingual"; }

  // Keeps the order of the requests and skips paths outside the file prefix, so other calls to the
  // hub don't disturb the comparisons.
  std::vector<std::string> fetched(const testsupport::LoopbackHub& hub) const {
    std::vector<std::string> names;
    for (const auto& request : hub.server.requests()) {
      if (request.path.rfind(kResolve, 0) == 0)
        names.push_back(request.path.substr(kResolve.size()));
    }
    return names;
  }

  // Filters by category as well as subsystem, so a test can compare whole lists of messages
  // without lines logged by other components.
  static std::vector<std::string> lines(const oslog::LogCapture& capture, const char* category) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.category == category && r.subsystem == "com.drovaninference") out.push_back(r.message);
    }
    return out;
  }

  // Googletest builds a new fixture for each test, so each one starts with an empty cache of its
  // own.
  foundation::TemporaryDirectory dir{"chatterbox-models-"};

 private:
  static foundation::TemporaryDirectory* source_;
};

foundation::TemporaryDirectory* ChatterboxModelsTest::source_ = nullptr;

TEST_F(ChatterboxModelsTest, LoadsACachedSetWithoutTheNetwork) {
  testsupport::LoopbackHub hub;
  oslog::LogCapture capture;
  int progressCalls = 0;
  const auto models =
      ChatterboxModels::load(cached(), [&](const DownloadProgress&) { ++progressCalls; });
  // With the full set present, neither a request nor a progress call is expected.
  EXPECT_TRUE(hub.server.requests().empty());
  EXPECT_EQ(progressCalls, 0);
  EXPECT_EQ(models.repoDir, repoDir());
  // Fatal, because the last check of this test goes through the prefill pointer.
  ASSERT_TRUE(models.prefill && models.decode && models.flow && models.vocoder);
  EXPECT_EQ(models.tables->speechEmb.rows, 8194);
  EXPECT_EQ(models.voice->condEmb.rows, 34);
  EXPECT_EQ(
      lines(capture, "ChatterboxModels"),
      (std::vector<std::string>{"Chatterbox assets found in cache at " + repoDir().string()}));
  EXPECT_EQ(models.prefill->configuration()->computeUnits, coreml::MLComputeUnits::cpuAndGPU);
}

TEST_F(ChatterboxModelsTest, FetchesOnlyTheMissingAuxiliaryFile) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  oslog::LogCapture capture;
  ChatterboxModels::load(cached({Names::defaultVoiceFile}));
  // Comparing the whole list also shows that no file already in the cache was fetched again.
  EXPECT_EQ(fetched(hub), (std::vector<std::string>{Names::defaultVoiceFile}));
  EXPECT_EQ(FileManager::readFile(repoDir() / Names::defaultVoiceFile),
            FileManager::readFile(source() / Names::defaultVoiceFile));
  const auto logged = lines(capture, "ChatterboxModels");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.front(),
            "Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026");
  // Only the first log line has a fixed place; the fetch line is searched for, as other lines may
  // surround it.
  bool fetchLine = false;
  for (const auto& line : logged) {
    fetchLine |= line == "Fetching chatterbox " + Names::defaultVoiceFile + " from " +
                             hub.server.url(kResolve + Names::defaultVoiceFile);
  }
  EXPECT_TRUE(fetchLine);
}

TEST_F(ChatterboxModelsTest, DownloadFailuresPassThrough) {
  {
    testsupport::LoopbackHub hub;
    ModelHub::setOfflineMode(true);
    // The missing file makes a download necessary, and offline mode must refuse it before any
    // request reaches the hub.
    EXPECT_THROW(ChatterboxModels::load(cached({Names::defaultVoiceFile})), DownloadError);
    EXPECT_TRUE(hub.server.requests().empty());
  }
  ModelHub::setOfflineMode(false);
  // The hub has no tables file: its fetch answers 404.
  foundation::TemporaryDirectory partial("chatterbox-partial-");
  fs::copy(source(), partial.path(), fs::copy_options::recursive);
  fs::remove(partial.path() / Names::tablesFile);
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, partial.path());
  // The block above already filled this folder, and copying onto existing files would throw.
  fs::remove_all(repoDir());
  try {
    ChatterboxModels::load(cached({Names::tablesFile}));
    FAIL() << "loaded without tables";
  } catch (const AssetDownloader::Error& e) {
    // The downloader's own error type arrives here, not one wrapped in a ChatterboxError, so the
    // status code stays available.
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_EQ(
        e.description(),
        "Unexpected response (status 404) while downloading chatterbox tables/tables.safetensors");
  }
}

TEST_F(ChatterboxModelsTest, FetchesCorruptAuxiliaryFilesOnceMore) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  const auto base = cached();
  // A safetensors file begins with an 8-byte header length, so three bytes are too few to read
  // even that.
  chatterboxtest::writeFile(repoDir() / Names::tablesFile, "abc");
  oslog::LogCapture capture;
  const auto models = ChatterboxModels::load(base);
  EXPECT_EQ(models.tables->textEmb.rows, 2454);
  // One corrupt file causes all three auxiliary files to be fetched, in this order and once each,
  // while no model bundle is asked for.
  EXPECT_EQ(fetched(hub), (std::vector<std::string>{Names::tablesFile, Names::defaultVoiceFile,
                                                    Names::tokenizerFile}));
  const auto warning =
      "Aux assets failed to load (Chatterbox asset is malformed: tables.safetensors: truncated "
      "header); re-fetching";
  const auto logged = lines(capture, "ChatterboxModels");
  EXPECT_NE(std::find(logged.begin(), logged.end(), warning), logged.end());
}

TEST_F(ChatterboxModelsTest, OfflineLeavesCorruptFilesInPlace) {
  testsupport::LoopbackHub hub;
  const auto base = cached();
  chatterboxtest::writeFile(repoDir() / Names::tablesFile, "abc");
  ModelHub::setOfflineMode(true);
  oslog::LogCapture capture;
  try {
    ChatterboxModels::load(base);
    FAIL() << "loaded corrupt tables";
  } catch (const ChatterboxError& e) {
    // The payload is the bare detail; the "Chatterbox asset is malformed" prefix appears only in
    // the description, as in the log line checked below.
    EXPECT_EQ(e.payload(), "tables.safetensors: truncated header");
  }
  // The corrupt file and its intact neighbour must both survive, because offline nothing could
  // replace them.
  EXPECT_EQ(FileManager::readFile(repoDir() / Names::tablesFile), "abc");
  EXPECT_TRUE(FileManager::itemExists(repoDir() / Names::defaultVoiceFile));
  EXPECT_TRUE(hub.server.requests().empty());
  const auto logged = lines(capture, "ChatterboxModels");
  EXPECT_EQ(logged.back(),
            "Offline mode: aux assets failed to load and re-fetch blocked. Chatterbox asset is "
            "malformed: tables.safetensors: truncated header");
}

TEST_F(ChatterboxModelsTest, ABundleCutByADroppedConnectionIsResumedByTheNextLoad) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  // Everything else is cached: only the bundle whose transfer breaks is asked of the hub.
  cached();
  // A bundle is a folder with contents, so it needs remove_all and can't be named in the `missing`
  // list of cached().
  fs::remove_all(repoDir() / Names::flowFile);
  const std::string file = Names::flowFile + "/model.mil";
  EXPECT_EQ(hub.breakThenResume(kRepo, source(), file, repoDir() / file,
                                [&] { ChatterboxModels::load(dir.path()); }),
            "");
}

TEST_F(ChatterboxModelsTest, ADamagedBundleIsFetchedAfreshOnceUnlessOffline) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  const auto base = cached();
  const auto program = repoDir() / Names::flowFile / "model.mil";
  // Offline nothing can replace it: the load fails and the files stay.
  chatterboxtest::writeFile(program, "not a program");
  ModelHub::setOfflineMode(true);
  // The failure surfaces as the model error itself, not as a DownloadError about the refused
  // fetch.
  EXPECT_THROW(ChatterboxModels::load(base), coreml::MLModelError);
  EXPECT_EQ(FileManager::readFile(program), "not a program");
  EXPECT_TRUE(hub.server.requests().empty());
  // Online only the damaged bundle is fetched afresh and the load succeeds; the auxiliary files
  // and the other bundles stay as they were (a file of the cache's own beside them survives).
  chatterboxtest::writeFile(repoDir() / Names::prefillFile / "local-note", "kept");
  // The write time reveals a file that was fetched again with identical bytes, which comparing
  // contents would miss.
  const auto tablesBefore = fs::last_write_time(repoDir() / Names::tablesFile);
  ModelHub::setOfflineMode(false);
  const auto models = ChatterboxModels::load(base);
  EXPECT_EQ(FileManager::readFile(program),
            FileManager::readFile(source() / Names::flowFile / "model.mil"));
  EXPECT_EQ(models.tables->speechEmb.rows, 8194);
  EXPECT_EQ(models.voice->condEmb.rows, 34);
  const auto names = fetched(hub);
  // Without this check the loop below would pass on an empty list and prove nothing.
  EXPECT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_EQ(name.rfind(Names::flowFile + "/", 0), 0u) << name;
  EXPECT_EQ(FileManager::readFile(repoDir() / Names::prefillFile / "local-note"), "kept");
  EXPECT_EQ(fs::last_write_time(repoDir() / Names::tablesFile), tablesBefore);
}

TEST_F(ChatterboxModelsTest, ManagerLoadsOnceAndSynthesizes) {
  testsupport::LoopbackHub hub;
  ModelHub::setOfflineMode(true);
  // The geometry has to be the reduced one the model files were written with, not the default with
  // its larger cache.
  ChatterboxManager manager({dir.path(), layout()});
  // Nothing cached and offline: the load fails and the manager stays without models.
  EXPECT_THROW(manager.initialize(), DownloadError);
  EXPECT_FALSE(manager.isInitialized());

  // The same manager is used again after its failed load, which shows that a failure isn't
  // remembered and a later call can try again.
  cached();
  oslog::LogCapture capture;
  // No initialize() call comes before this one: synthesis loads the models on demand, still
  // offline, from the files just copied.
  const auto audio = manager.synthesize("ab", "en");
  EXPECT_TRUE(manager.isInitialized());
  EXPECT_EQ(audio.sampleRate, 24000);
  // Two speech tokens at 960 samples each give 1920 samples, which at 24000 Hz is the 0.08 s in
  // the log line below.
  EXPECT_EQ(audio.samples.size(), 2u * 960);
  int progressCalls = 0;
  manager.initialize([&](const DownloadProgress&) { ++progressCalls; });
  EXPECT_EQ(progressCalls, 0);
  const auto logged = lines(capture, "ChatterboxManager");
  // Exactly two lines, so the ready message was logged once and the second initialize() didn't
  // load again. A missing progress call alone wouldn't show this, since a cached load reports none
  // either.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "Chatterbox Multilingual models ready");
  // Only the start is compared, because the measured times differ from run to run.
  EXPECT_EQ(logged[1].rfind("Synthesized 0.08s (2 tokens): prefill ", 0), 0u) << logged[1];

  EXPECT_THROW(manager.synthesize("ab", "ru"), ChatterboxError);
  // The upper-case code is accepted like "en", and these settings still end after two tokens.
  EXPECT_EQ(manager.synthesize("ab", "EN", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 3).samples.size(),
            2u * 960);
}

TEST_F(ChatterboxModelsTest, DefaultFolderIsInTheSynthesisCache) {
  const char* previous = std::getenv("HOME");
  // Copied before HOME changes, because setenv may invalidate the pointer from getenv. From then
  // on `previous` only tells whether the variable was set at all.
  const std::string saved = previous ? previous : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  const auto folder = ChatterboxModels::defaultCacheDirectory();
  // Restored before the checks, so a failing one can't leave HOME pointing at the test folder; an
  // unset variable is unset again, not left empty.
  previous ? ::setenv("HOME", saved.c_str(), 1) : ::unsetenv("HOME");
  EXPECT_EQ(folder, dir.path() / ".cache" / "drovanaudio" / "Models");
  // Asking for the default folder also creates it, since nothing else in this test does.
  EXPECT_TRUE(FileManager::isDirectory(folder));
}

// The length comes from the samples: 48000 at 24000 Hz are 2.00 s. Milliseconds are cut, not
// rounded, so 0.1239 s prints as 123ms and 0.0419 s as 41ms.
TEST(ChatterboxManager, TimingLine) {
  ChatterboxSynthesizer::Result r;
  r.samples.assign(48000, 0.0f);
  r.tokenCount = 50;
  r.prefillSeconds = 0.1239;
  r.decodeSeconds = 0.5;
  // With no decode steps the time is divided by 1, so 0.5 s prints as 500.0ms and there is no
  // division by zero.
  r.decodeSteps = 0;
  r.flowSeconds = 0.0419;
  r.vocoderSeconds = 1.5;
  EXPECT_EQ(ChatterboxManager::timingLine(r),
            "Synthesized 2.00s (50 tokens): prefill 123ms, decode 500.0ms/token, flow 41ms, "
            "vocoder 1500ms");
  // The divisor is the step count, not the 50 tokens: 500 ms over 4 steps gives 125.0ms.
  r.decodeSteps = 4;
  EXPECT_EQ(ChatterboxManager::timingLine(r),
            "Synthesized 2.00s (50 tokens): prefill 123ms, decode 125.0ms/token, flow 41ms, "
            "vocoder 1500ms");
}

}  // namespace chatterbox_models_test
}  // namespace drovan
