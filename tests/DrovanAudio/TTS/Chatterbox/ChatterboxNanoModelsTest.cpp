/*
 * Checks how the Nano loader turns a model folder into a usable set: what it takes from the cache,
 * what it fetches, and how it reacts to damaged files. One suite-wide folder is both the cache
 * copied into a test's own directory and the content that a loopback hub hands out, so a repaired
 * file can be compared with its source. Tests remove or spoil chosen files, load, then look at the
 * hub's requests, the folder and the captured log. Auxiliary files are repaired as a group and
 * model bundles one by one, and offline mode blocks both repairs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "ChatterboxTestFiles.h"
#include "ChatterboxTestModels.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/ChatterboxNanoModels.h"
#include "coreml/MLModelError.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace chatterbox_nano_models_test {

namespace fs = std::filesystem;
namespace Names = ModelNames::ChatterboxNano;
using chatterboxtest::Tensor;
using foundation::FileManager;
using Capacity = ChatterboxNanoOutputCapacity;

constexpr const char* kRepo = "DrovanInference/chatterbox-nano-coreml";
// Start of a file's download path; what follows it is the name inside the repository.
const std::string kResolve = std::string("/") + kRepo + "/resolve/main/";

// Zero-filled float16 tables of `textRows` and `speechRows` rows, 768 wide: 87 MB at the
// published sizes, which the loader must read whole.
void writeNanoTables(const fs::path& path, std::int64_t textRows = 50276,
                     std::int64_t speechRows = 6563) {
  // Only types and shapes are given. At two bytes a value, (50276 + 6563) × 768 values come to 87
  // 304 704 bytes.
  chatterboxtest::writeZeroSafetensors(path, {Tensor{"text_emb", "F16", {textRows, 768}, {}},
                                              Tensor{"speech_emb", "F16", {speechRows, 768}, {}}});
}

// An accepted voice has two feature rows per prompt token, as in the default 4 and 8. Both counts
// are parameters so that a test can break this ratio while the other tensors stay valid.
std::string nanoVoice(std::int64_t promptTokens = 4, std::int64_t featRows = 8) {
  std::vector<std::int32_t> tokens(static_cast<std::size_t>(promptTokens), 5);
  return chatterboxtest::safetensors(
      {Tensor::f32("t3_cond_emb", {1, 3, 768}, chatterboxtest::pattern(3 * 768)),
       Tensor::f32("prompt_feat", {1, featRows, 80},
                   chatterboxtest::pattern(static_cast<std::size_t>(featRows) * 80)),
       Tensor::i32("prompt_token", {1, promptTokens}, tokens),
       Tensor::f32("embedding", {1, 192}, chatterboxtest::pattern(192))});
}

// One complete folder with the bundles of both capacities, written once.
class ChatterboxNanoModelsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new foundation::TemporaryDirectory("nano-source-");
    foundation::TemporaryDirectory bundles("nano-bundles-");
    // The models are loaded here but not run, so two layers of 16 cache values and a one-step
    // script are enough.
    chatterboxtest::ModelSpec spec;
    spec.geometry.layerCount = 2;
    spec.geometry.kvLayerSize = 16;
    spec.script = {{100}, {1}, {0}};
    chatterboxtest::writeModels(bundles.path(), spec);
    namespace M = ModelNames::Chatterbox;
    // The bundles are written under the ordinary Chatterbox names and copied to the Nano ones. One
    // flow and one vocoder bundle stand in for both capacities, since these tests look at which
    // files are loaded and not at what the models compute. The scratch folder lasts only until
    // this function returns.
    const std::pair<std::string, std::string> copies[] = {
        {M::prefillFile, Names::prefillFile},   {M::decodeFile, Names::decodeFile},
        {M::flowFile, Names::flowFile},         {M::vocoderFile, Names::vocoderFile},
        {M::flowFile, Names::flowFileExtended}, {M::vocoderFile, Names::vocoderFileExtended}};
    for (const auto& [from, to] : copies) {
      fs::copy(bundles.path() / from, source() / to, fs::copy_options::recursive);
    }
    writeNanoTables(source() / Names::tablesFile);
    chatterboxtest::writeFile(source() / Names::defaultVoiceFile, nanoVoice());
    // With the merge rule "a b", the text "ab" becomes the single id 2 instead of 0 and 1, and
    // [laugh] takes 50275, the highest id that fits a table of 50276 rows. Encoding "ab[laugh]" to
    // {2, 50275} therefore shows that all three tokenizer files were read.
    chatterboxtest::writeFile(source() / Names::vocabFile, R"({"a": 0, "b": 1, "ab": 2})");
    chatterboxtest::writeFile(source() / Names::mergesFile, "#version: 0.2\na b\n");
    chatterboxtest::writeFile(source() / Names::addedTokensFile, R"({"[laugh]": 50275})");
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  static fs::path source() { return source_->path(); }

  void TearDown() override { ModelHub::setOfflineMode(false); }

  // The base folder with a copy of the complete set, less `missing`.
  fs::path cached(const std::vector<std::string>& missing = {}) {
    // Call this at most once per test: the copy has no overwrite option, so it throws when a file
    // is already there.
    fs::copy(source(), repoDir(), fs::copy_options::recursive);
    for (const auto& name : missing) fs::remove_all(repoDir() / name);
    return dir.path();
  }
  fs::path repoDir() const { return dir.path() / "chatterbox-nano"; }

  // Lists the downloads in request order, repeats included, and leaves out listing requests. Tests
  // that compare the whole list therefore also fail on an extra or repeated download.
  std::vector<std::string> fetched(const testsupport::LoopbackHub& hub) const {
    std::vector<std::string> names;
    for (const auto& request : hub.server.requests()) {
      if (request.path.rfind(kResolve, 0) == 0) {
        names.push_back(request.path.substr(kResolve.size()));
      }
    }
    return names;
  }

  static std::vector<std::string> lines(const oslog::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.category == "ChatterboxNanoModels" && r.subsystem == "com.drovaninference") {
        out.push_back(r.message);
      }
    }
    return out;
  }

  foundation::TemporaryDirectory dir{"nano-models-"};

 private:
  static foundation::TemporaryDirectory* source_;
};

foundation::TemporaryDirectory* ChatterboxNanoModelsTest::source_ = nullptr;

// The first load runs before the hub has a folder to serve and without the extended bundles on
// disk, so it passes only if the standard capacity asks for neither of them.
TEST_F(ChatterboxNanoModelsTest, LoadsEachCapacityFromTheCache) {
  testsupport::LoopbackHub hub;
  oslog::LogCapture capture;
  const auto models = ChatterboxNanoModels::load(
      cached({Names::flowFileExtended, Names::vocoderFileExtended}), Capacity::standard);
  EXPECT_TRUE(hub.server.requests().empty());
  EXPECT_EQ(models.capacity, Capacity::standard);
  EXPECT_EQ(models.repoDir, repoDir());
  ASSERT_TRUE(models.prefill && models.decode && models.flow && models.vocoder);
  EXPECT_EQ(models.tables->textEmb.rows, 50276);
  EXPECT_EQ(models.voice->promptTokens.size(), 4u);
  EXPECT_EQ(models.tokenizer->encode("ab[laugh]"), (std::vector<std::int64_t>{2, 50275}));
  EXPECT_EQ(lines(capture), (std::vector<std::string>{"Chatterbox Nano assets found in cache at " +
                                                      repoDir().string()}));

  // The extended capacity needs its own flow and vocoder: it goes to the hub for them.
  hub.serveFolder(kRepo, source());
  const auto extended = ChatterboxNanoModels::load(dir.path(), Capacity::extended);
  EXPECT_EQ(extended.capacity, Capacity::extended);
  EXPECT_TRUE(FileManager::itemExists(repoDir() / Names::flowFileExtended));
  EXPECT_TRUE(FileManager::itemExists(repoDir() / Names::vocoderFileExtended));
  EXPECT_GT(hub.fileRequests(), 0u);
  // The check above found exactly one line after the first load, so index 1 is the first line
  // logged by the extended load.
  const auto logged = lines(capture);
  EXPECT_EQ(logged[1], "Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026");
}

// The hub offers the whole folder, yet only the absent file may be downloaded; comparing its
// content afterwards shows that it arrived complete and under its own name.
TEST_F(ChatterboxNanoModelsTest, FetchesOnlyTheMissingMergesFile) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  oslog::LogCapture capture;
  ChatterboxNanoModels::load(cached({Names::mergesFile}), Capacity::standard);
  EXPECT_EQ(fetched(hub), (std::vector<std::string>{Names::mergesFile}));
  EXPECT_GT(hub.listingRequests(), 0u);
  EXPECT_EQ(FileManager::readFile(repoDir() / Names::mergesFile), "#version: 0.2\na b\n");
  const auto logged = lines(capture);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "Fetching chatterbox-nano " + Names::mergesFile + " from " +
                          hub.server.url(kResolve + Names::mergesFile)),
            logged.end());
}

TEST_F(ChatterboxNanoModelsTest, OfflineLeavesCorruptTablesInPlace) {
  testsupport::LoopbackHub hub;
  const auto base = cached();
  // Three bytes are fewer than the 8-byte length that opens a safetensors file, so reading stops
  // at the header although the file exists.
  chatterboxtest::writeFile(repoDir() / Names::tablesFile, "abc");
  ModelHub::setOfflineMode(true);
  oslog::LogCapture capture;
  EXPECT_THROW(ChatterboxNanoModels::load(base, Capacity::standard), ChatterboxError);
  EXPECT_EQ(FileManager::readFile(repoDir() / Names::tablesFile), "abc");
  // The intact auxiliary files must stay as well as the broken one: while offline, a deleted file
  // could not be replaced.
  for (const auto& name : Names::auxFiles()) EXPECT_TRUE(FileManager::itemExists(repoDir() / name));
  EXPECT_TRUE(hub.server.requests().empty());
  const auto logged = lines(capture);
  ASSERT_FALSE(logged.empty());
  // Searching backwards from position 0 can match only a prefix, so the error detail that follows
  // is left open.
  EXPECT_EQ(
      logged.back().rfind("Offline mode: aux assets failed to load and re-fetch blocked. ", 0), 0u);
}

// One unreadable auxiliary file brings back the whole auxiliary group, not just the file that
// failed. The list must equal auxFiles(), which means one download per file, in that order, and
// none for a model bundle.
TEST_F(ChatterboxNanoModelsTest, FetchesCorruptAuxiliaryFilesOnceMore) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  const auto base = cached();
  chatterboxtest::writeFile(repoDir() / Names::tablesFile, "abc");
  oslog::LogCapture capture;
  const auto models = ChatterboxNanoModels::load(base, Capacity::standard);
  EXPECT_EQ(models.tables->textEmb.rows, 50276);
  EXPECT_EQ(fetched(hub), Names::auxFiles());
  const auto logged = lines(capture);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "Aux assets failed to load (Chatterbox asset is malformed: "
                      "tables.safetensors: truncated header); re-fetching"),
            logged.end());
}

TEST_F(ChatterboxNanoModelsTest, ABundleCutByADroppedConnectionIsResumedByTheNextLoad) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  // Everything else is cached: only the bundle whose transfer breaks is asked of the hub.
  cached({Names::decodeFile});
  const std::string file = Names::decodeFile + "/model.mil";
  // The hub receives the load as a callback, along with the served folder and the path where the
  // file lands, to follow the transfer across the break. The callback loads from dir.path(), the
  // same folder that cached() filled.
  EXPECT_EQ(
      hub.breakThenResume(kRepo, source(), file, repoDir() / file,
                          [&] { ChatterboxNanoModels::load(dir.path(), Capacity::standard); }),
      "");
}

// Uses one damaged file in two phases. The offline phase comes first because it must leave the
// damage in place for the online phase to repair.
TEST_F(ChatterboxNanoModelsTest, ADamagedBundleIsFetchedAfreshOnceUnlessOffline) {
  testsupport::LoopbackHub hub;
  hub.serveFolder(kRepo, source());
  const auto base = cached();
  const auto program = repoDir() / Names::decodeFile / "model.mil";
  // Offline nothing can replace it: the load fails and the files stay.
  chatterboxtest::writeFile(program, "not a program");
  ModelHub::setOfflineMode(true);
  // A broken bundle surfaces as a Core ML error, whereas unreadable auxiliary files give a
  // ChatterboxError.
  EXPECT_THROW(ChatterboxNanoModels::load(base, Capacity::standard), coreml::MLModelError);
  EXPECT_EQ(FileManager::readFile(program), "not a program");
  EXPECT_TRUE(hub.server.requests().empty());
  // Online only the damaged bundle is fetched afresh and the load succeeds; the auxiliary files
  // and the other capacity's bundles stay as they were.
  chatterboxtest::writeFile(repoDir() / Names::flowFileExtended / "local-note", "kept");
  // Taken before the online load: a merges file fetched again would have the same content, so only
  // its write time could reveal it. The note planted in the extended flow bundle does the same job
  // there, because the hub has no such file to put back.
  const auto mergesBefore = fs::last_write_time(repoDir() / Names::mergesFile);
  ModelHub::setOfflineMode(false);
  const auto models = ChatterboxNanoModels::load(base, Capacity::standard);
  EXPECT_EQ(FileManager::readFile(program),
            FileManager::readFile(source() / Names::decodeFile / "model.mil"));
  EXPECT_EQ(models.tables->textEmb.rows, 50276);
  EXPECT_EQ(models.tokenizer->encode("ab[laugh]"), (std::vector<std::int64_t>{2, 50275}));
  // The offline phase made no requests, so this list belongs to the online load alone. The slash
  // added to the prefix below keeps out names that merely begin like the bundle's.
  const auto names = fetched(hub);
  EXPECT_FALSE(names.empty());
  for (const auto& name : names) EXPECT_EQ(name.rfind(Names::decodeFile + "/", 0), 0u) << name;
  EXPECT_EQ(FileManager::readFile(repoDir() / Names::flowFileExtended / "local-note"), "kept");
  EXPECT_EQ(fs::last_write_time(repoDir() / Names::mergesFile), mergesBefore);
  // Comes after the request list was read, so it cannot affect those checks. It shows that the
  // other capacity still loads beside the repaired bundle; an exception would fail the test.
  ChatterboxNanoModels::load(base, Capacity::extended);
}

TEST_F(ChatterboxNanoModelsTest, ChecksTablesVoiceAndIds) {
  // One spoiled file, the way to write it, and the exact payload the error must carry.
  struct Case {
    std::string file;
    std::function<void(const fs::path&)> write;
    std::string message;
  };
  // Captures its own copy of the contents, since the returned writer runs after the argument is
  // gone.
  const auto text = [](std::string contents) {
    return [contents](const fs::path& path) { chatterboxtest::writeFile(path, contents); };
  };
  // Most values sit right at a limit: 50275 and 6562 rows are one short, 201 feature rows are one
  // more than twice 100 tokens, and the added id 50276 is the first one past the table.
  const Case cases[] = {
      {Names::tablesFile, [](const fs::path& path) { writeNanoTables(path, 50275); },
       "tables dimensions mismatch"},
      {Names::tablesFile, [](const fs::path& path) { writeNanoTables(path, 50276, 6562); },
       "tables dimensions mismatch"},
      {Names::defaultVoiceFile, text(nanoVoice(100, 201)), "voice dimensions mismatch"},
      {Names::vocabFile, text(R"({"a": 0, "b": 60000})"),
       "vocab id 60000 for 'b' outside 0..<50276"},
      {Names::addedTokensFile, text(R"({"[x]": 50276})"),
       "added-token id 50276 for '[x]' outside 0..<50276"},
  };
  for (const auto& c : cases) {
    // The auxiliary files alone, the tables written rather than copied: a copy fills the hole.
    fs::remove_all(repoDir());
    for (const auto& name : Names::auxFiles()) {
      if (name == Names::tablesFile) continue;
      chatterboxtest::writeFile(repoDir() / name, FileManager::readFile(source() / name));
    }
    // Valid tables go in first and the case then overwrites its one file, so each load meets a
    // single fault and the message can be tied to it.
    writeNanoTables(repoDir() / Names::tablesFile);
    c.write(repoDir() / c.file);
    try {
      // Called directly, so that the error itself comes out instead of starting the new fetch that
      // load() makes. Going on to the next line means the spoiled file was accepted.
      ChatterboxNanoModels::loadAuxAssets(repoDir());
      ADD_FAILURE() << c.message;
    } catch (const ChatterboxError& e) {
      EXPECT_EQ(e.errorCase(), ChatterboxError::Kind::malformedAsset);
      EXPECT_EQ(e.payload(), c.message);
    }
  }
}

}  // namespace chatterbox_nano_models_test
}  // namespace drovan
