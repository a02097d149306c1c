/*
 * Tests the downloader's static functions against a loopback hub that serves two repositories from
 * a temporary folder: the engine bundles and the kokoro front-end files. Tests call an ensure
 * function, then look at the files on disk, the category's log lines and the hub's request count.
 * A second call with an unchanged request count is the proof that the cache was used. Failures are
 * caught as StyleTTS2Error and checked by kind and text. Offline mode is global to the hub client,
 * so the fixture switches it off after each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../G2P/G2PTestEnvironment.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"
#include "TTS/StyleTTS2/StyleTTS2ResourceDownloader.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "mlmodel/MilWriter.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace styletts2_downloader_test {

namespace fs = std::filesystem;
using Downloader = StyleTTS2ResourceDownloader;
using foundation::FileManager;
using Kind = StyleTTS2Error::Kind;

constexpr const char* kEngineRepo = "DrovanInference/StyleTTS-2-coreml";
constexpr const char* kKokoroRepo = "DrovanInference/kokoro-82m-coreml";

// A compiled folder the hub client accepts as complete.
void writeBundle(const fs::path& folder) {
  // The smallest program that will do: one float input handed straight on as the output. The write
  // puts a model.mil in the folder, the file that tests below look for.
  mlmodel::MilWriter w;
  auto x = w.input("x", mlmodel::DataType::float32, {1});
  w.output("y", x, std::vector<std::int64_t>{1});
  w.write(folder);
}

// Runs the action and returns the StyleTTS2Error it throws. If nothing is thrown, the failure is
// recorded without stopping the test, and notInitialized is returned so that the caller still has
// a value to compare. Exceptions of other types are not caught here.
StyleTTS2Error errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const StyleTTS2Error& error) {
    return error;
  }
  ADD_FAILURE() << "no StyleTTS2Error";
  return StyleTTS2Error::notInitialized();
}

class StyleTTS2ResourceDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both hub repositories: every StyleTTS2 bundle, and the English front-end files.
    const auto compiled = dir_.path() / "hub-engine" / "iteration_3" / "compiled";
    // Serves allModels rather than requiredModels, because the bucket tests ask for bundles that
    // the default download leaves out.
    for (const auto& name : ModelNames::StyleTTS2::allModels()) writeBundle(compiled / name);
    const auto kokoro = dir_.path() / "hub-kokoro";
    writeBundle(kokoro / "G2PEncoder.mlmodelc");
    writeBundle(kokoro / "G2PDecoder.mlmodelc");
    FileManager::writeFile(kokoro / "g2p_vocab.json", "{}");
    FileManager::writeFile(kokoro / "us_lexicon_cache.json", R"({"lower":{}})");
    // Served so that a test can show the front-end download leaves this folder behind; were it
    // absent from the hub, that check would prove nothing.
    FileManager::createDirectory(kokoro / "ANE", true);
    FileManager::writeFile(kokoro / "ANE" / "vocab.json", "{}");
    hub_.serveFolder(kEngineRepo, dir_.path() / "hub-engine");
    hub_.serveFolder(kKokoroRepo, kokoro);
  }
  // The setting is static and would outlive the fixture. Resetting it here also covers a test that
  // stops at a failed assertion, so later tests can still reach their hub.
  void TearDown() override { ModelHub::setOfflineMode(false); }

  fs::path base() const { return dir_.path() / "Models"; }
  // ensureDefaultModels and the kokoro calls take base(), while ensureBucket takes this inner
  // folder directly.
  fs::path engine() const { return base() / "styletts2"; }
  // Keeps the downloader's own category, so messages logged by other components cannot upset the
  // comparisons of whole lists.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& record : capture_.records())
      if (record.category == Downloader::logCategory) out.push_back(record.message);
    return out;
  }
  // A running total since the fixture was built; tests save it before a call and compare it
  // afterwards.
  std::size_t requests() const { return hub_.server.requests().size(); }

  // Members are destroyed in reverse order, so the folder is declared first and outlives the hub
  // that serves from it.
  foundation::TemporaryDirectory dir_{"styletts2-downloader-"};
  testsupport::LoopbackHub hub_;
  oslog::LogCapture capture_;
};

TEST_F(StyleTTS2ResourceDownloaderTest, DefaultBundlesAreFetchedOnceAndCheckedByTheirOwnNames) {
  // The base folder does not exist yet, so this call has to create it as well as fill it.
  EXPECT_EQ(Downloader::ensureDefaultModels(base()), engine());
  for (const auto& name : ModelNames::StyleTTS2::requiredModels())
    EXPECT_TRUE(FileManager::itemExists(engine() / name / "model.mil")) << name;
  EXPECT_FALSE(FileManager::itemExists(engine() / "bert_fp16_t64.mlmodelc"));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026"}));

  // Present: one line, no request. Bucket bundles neither help nor hinder the check.
  const auto before = requests();
  // A bucket bundle placed by hand: the cache check must go by the required names, not by what
  // else lies in the folder.
  writeBundle(engine() / "bert_fp16_t128.mlmodelc");
  EXPECT_EQ(Downloader::ensureDefaultModels(base()), engine());
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(lines().back(), "StyleTTS2 default models found in cache at " + engine().string());

  // One missing required bundle is enough to turn the cache hit back into a download.
  fs::remove_all(engine() / "decoder_pre_fp16.mlmodelc");
  Downloader::ensureDefaultModels(base());
  EXPECT_GT(requests(), before);
  EXPECT_TRUE(FileManager::itemExists(engine() / "decoder_pre_fp16.mlmodelc"));
}

TEST_F(StyleTTS2ResourceDownloaderTest, ABundleCutByADroppedConnectionIsResumedByTheNextCall) {
  const struct {
    std::string bundle;
    std::function<void()> fetch;
  } cases[] = {
      {"decoder_pre_fp16.mlmodelc", [&] { Downloader::ensureDefaultModels(base()); }},
      {"bert_fp16_t128.mlmodelc", [&] { Downloader::ensureBucket(128, engine()); }},
  };
  const auto compiled = dir_.path() / "hub-engine" / "iteration_3" / "compiled";
  FileManager::createDirectory(engine(), true);
  for (const auto& c : cases) {
    // Everything else is cached: only the bundle whose transfer breaks is asked of the hub.
    for (const auto& name : ModelNames::StyleTTS2::allModels()) {
      // The exists check matters in the second round, when nearly all bundles are there from the
      // first: a recursive copy without an overwrite option fails on files that already exist.
      if (name != c.bundle && !fs::exists(engine() / name)) {
        fs::copy(compiled / name, engine() / name, fs::copy_options::recursive);
      }
    }
    // Needed for the bucket case, whose bundle was copied in as one of the others during the first
    // round.
    fs::remove_all(engine() / c.bundle);
    const auto file = c.bundle + "/model.mil";
    EXPECT_EQ(hub_.breakThenResume(kEngineRepo, dir_.path() / "hub-engine",
                                   "iteration_3/compiled/" + file, engine() / file, c.fetch),
              "")
        << c.bundle;
  }
}

TEST_F(StyleTTS2ResourceDownloaderTest, BucketsAreFetchedByExactSizeOnly) {
  FileManager::createDirectory(engine(), true);
  // 100 lies between the 64 and 128 buckets and is still refused rather than rounded up.
  for (int size : {100, 0, -64, 512}) {
    const auto error = errorOf([&] { Downloader::ensureBucket(size, engine()); });
    EXPECT_EQ(error.errorCase(), Kind::noBucketAvailable);
    EXPECT_EQ(error.tokenCount(), size);
  }
  // The sizes were refused before anything was asked of the hub.
  EXPECT_EQ(requests(), 0u);

  Downloader::ensureBucket(128, engine());
  EXPECT_TRUE(FileManager::itemExists(engine() / "bert_fp16_t128.mlmodelc"));
  EXPECT_TRUE(FileManager::itemExists(engine() / "fused_diffusion_sampler_fp16_t128.mlmodelc"));
  EXPECT_FALSE(FileManager::itemExists(engine() / "bert_fp16_t64.mlmodelc"));
  EXPECT_EQ(lines().back(), "Fetching StyleTTS2 bucket T=128 (2 bundles)");

  // Complete: nothing logged or asked. One bundle missing: a count of 1, the bucket fetched.
  const auto logged = lines().size();
  const auto before = requests();
  // Appending an empty name gives the path a trailing separator, so its last component is empty.
  // The check and the download must still settle on the same folder.
  Downloader::ensureBucket(128, engine() / "");
  EXPECT_EQ(lines().size(), logged);
  EXPECT_EQ(requests(), before);
  fs::remove_all(engine() / "bert_fp16_t128.mlmodelc");
  Downloader::ensureBucket(128, engine() / "");
  EXPECT_EQ(lines().back(), "Fetching StyleTTS2 bucket T=128 (1 bundles)");
  EXPECT_TRUE(FileManager::itemExists(engine() / "bert_fp16_t128.mlmodelc" / "model.mil"));
  // The bundle belongs inside the engine folder, not beside it in the parent.
  EXPECT_FALSE(FileManager::itemExists(base() / "bert_fp16_t128.mlmodelc"));

  // The hub lacks the bucket: the failure names it.
  fs::remove_all(dir_.path() / "hub-engine" / "iteration_3" / "compiled" /
                 "bert_fp16_t256.mlmodelc");
  // Serves the folder again now that the bundle is gone.
  hub_.serveFolder(kEngineRepo, dir_.path() / "hub-engine");
  // 256 is a known bucket size, so this passes the size check and fails later as a download,
  // unlike the sizes refused above.
  const auto failed = errorOf([&] { Downloader::ensureBucket(256, engine()); });
  EXPECT_EQ(failed.errorCase(), Kind::downloadFailed);
  EXPECT_EQ(failed.description().rfind("StyleTTS2 download failed: bucket T=256 \u2014 ", 0), 0u)
      << failed.description();
}

TEST_F(StyleTTS2ResourceDownloaderTest, FrontEndFilesShareTheKokoroFolder) {
  // Neither level exists, so missing parents must be created too.
  const auto nested = dir_.path() / "a" / "b";
  const auto kokoro = nested / "kokoro";
  Downloader::ensureG2PAssets(nested);
  for (const auto& name : ModelNames::G2P::requiredModels())
    EXPECT_TRUE(FileManager::itemExists(kokoro / name)) << name;
  EXPECT_FALSE(FileManager::itemExists(kokoro / "ANE"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"Downloading kokoro G2P CoreML assets (g2p-only "
                                               "variant) from HuggingFace\u2026"}));
  const auto before = requests();
  Downloader::ensureG2PAssets(nested);
  EXPECT_EQ(requests(), before);
  // A cache hit is silent here, whereas ensureDefaultModels logs one line for it.
  EXPECT_EQ(lines().size(), 1u);

  // The lexicon: the folder, not the file, both after the fetch and from the cache.
  const auto fresh = dir_.path() / "x" / "y";
  // A new base, so that nothing fetched above can satisfy the call.
  EXPECT_EQ(Downloader::ensureLexiconCache(fresh), fresh / "kokoro");
  EXPECT_EQ(FileManager::readFile(fresh / "kokoro" / "us_lexicon_cache.json"), R"({"lower":{}})");
  const auto fetched = requests();
  EXPECT_EQ(Downloader::ensureLexiconCache(fresh), fresh / "kokoro");
  EXPECT_EQ(requests(), fetched);
}

TEST_F(StyleTTS2ResourceDownloaderTest, FailuresNameTheirFilesAndOfflineSendsNothing) {
  // Overrides this one file with a 404, leaving the rest of the repository served.
  hub_.server.route("/" + std::string(kKokoroRepo) + "/resolve/main/us_lexicon_cache.json",
                    testsupport::ScriptedResponse::withStatus(404));
  auto lexicon = errorOf([&] { Downloader::ensureLexiconCache(base()); });
  EXPECT_EQ(lexicon.errorCase(), Kind::downloadFailed);
  EXPECT_EQ(lexicon.description(),
            "StyleTTS2 download failed: us_lexicon_cache.json: Unexpected response (status 404) "
            "while downloading us_lexicon_cache.json");
  // The target folder stays behind even though the transfer into it failed.
  EXPECT_TRUE(fs::is_directory(base() / "kokoro"));

  // Nothing usable is cached under base() at this point, so all four calls below need the network.
  ModelHub::setOfflineMode(true);
  const auto before = requests();
  struct Case {
    std::function<void()> action;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {[&] { Downloader::ensureG2PAssets(base()); }, "kokoro G2P assets: "},
      {[&] { Downloader::ensureLexiconCache(base()); }, "us_lexicon_cache.json: "},
      {[&] { Downloader::ensureDefaultModels(base()); }, ""},
      {[&] { Downloader::ensureBucket(64, engine()); }, "bucket T=64 \u2014 "},
  };
  for (const auto& c : cases) {
    const auto error = errorOf(c.action);
    EXPECT_EQ(error.errorCase(), Kind::downloadFailed);
    // The empty prefix of the default models matches any text; for that case the size check below
    // does the work, by demanding a message.
    EXPECT_EQ(error.value().rfind(c.prefix, 0), 0u) << error.value();
    // A cause must follow the prefix.
    EXPECT_GT(error.value().size(), c.prefix.size());
  }
  EXPECT_EQ(requests(), before);
}

TEST_F(StyleTTS2ResourceDownloaderTest, DefaultBaseFolderIsMadeInTheSynthesisCache) {
  // The default folder is derived from HOME, so pointing it at the temporary folder keeps the test
  // out of the user's real cache.
  ScopedEnvironment home("HOME", dir_.path().string());
  const auto models = dir_.path() / ".cache" / "drovanaudio" / "Models";
  EXPECT_FALSE(FileManager::itemExists(models));
  // Asking for the path also creates the folder, with its parents.
  EXPECT_EQ(Downloader::baseFolder(std::nullopt), models);
  EXPECT_TRUE(fs::is_directory(models));
  EXPECT_EQ(Downloader::ensureLexiconCache(std::nullopt), models / "kokoro");
  EXPECT_TRUE(FileManager::itemExists(models / "kokoro" / "us_lexicon_cache.json"));
}

}  // namespace styletts2_downloader_test
}  // namespace drovan
