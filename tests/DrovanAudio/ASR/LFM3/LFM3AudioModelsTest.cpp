/*
 * Exercises model loading for the Core ML and Core AI backends against small packs that helpers
 * write into temporary directories. A test builds a pack, may damage or extend it, calls load or
 * downloadAndLoad, and compares the returned models or the error description. The Core AI runtime
 * and the free-disk query are installed through scope guards, so their order and lifetime within a
 * test decide what a load sees. The last test downloads through a loopback hub and so covers the
 * local cache as well.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioModels.h"
#include "ASR/LFM3/LFM3AudioSpeechModels.h"
#include "LFM3TestModels.h"
#include "Shared/Catalogue/Repo.h"
#include "audio/TestAudio.h"
#include "coreai/Runtime.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using Units = coreml::MLComputeUnits;
using test_support::audio::TempDir;

// Catches platform::Error alone, so another exception type escapes and fails the calling test. The
// "(loaded)" result turns an unexpected success into a readable text mismatch.
std::string loadFailure(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::Error& e) {
    return e.description();
  }
  return "(loaded)";
}

const LFM3AudioComputeUnits kCpu{Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::cpuOnly,
                                 Units::cpuOnly};

struct FakeCoreAI : coreai::Runtime {
  std::vector<fs::path> cleared;
  // Null is enough because these tests look at bundle paths and do not run a Core AI model.
  std::shared_ptr<coreai::AIModel> loadModel(const fs::path&,
                                             const coreai::SpecializationOptions&) override {
    return nullptr;
  }
  void deleteCacheEntries(const fs::path& bundle) override { cleared.push_back(bundle); }
};

// Installs a Core AI runtime for the scope.
struct WithCoreAI {
  // Initialised before the constructor body, so the pointer being installed is already set.
  // Keeping the concrete type lets tests read the recorded deletions.
  std::shared_ptr<FakeCoreAI> runtime = std::make_shared<FakeCoreAI>();
  WithCoreAI() { coreai::installRuntime(runtime); }
  // Leaves no runtime installed instead of restoring an earlier one, so two of these guards must
  // not overlap.
  ~WithCoreAI() { coreai::installRuntime(nullptr); }
};

// Fixes the free-disk figure for the scope.
struct FreeDisk {
  explicit FreeDisk(std::optional<std::int64_t> bytes) {
    LFM3AudioModels::setDiskCapacityQuery([bytes] { return bytes; });
  }
  // Clears the query whoever set it last, so a guard must be gone before the next one is created.
  ~FreeDisk() { LFM3AudioModels::setDiskCapacityQuery({}); }
};

// Mixed units show that each choice reaches the right model: the head and encoders 96 and 375 get
// cpuAndGPU, encoder 12 gets cpuAndNeuralEngine. With one value throughout, swapped units would go
// unnoticed.
TEST(LFM3AudioModelsTest, LoadsACoreMLPack) {
  TempDir dir;
  const fs::path pack = dir / "lfm3-audio-2b";
  lfm3_test::PackOptions options;
  options.vocab = 125100;
  lfm3_test::writePack(pack, options);
  const LFM3AudioComputeUnits units{Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndNeuralEngine,
                                    Units::cpuAndGPU, Units::cpuAndNeuralEngine};
  const auto models =
      LFM3AudioModels::load(pack, LFM3AudioBackend::coreML, std::nullopt, false, units);
  EXPECT_EQ(models.embedding.vocab, 125100);
  EXPECT_EQ(models.tokenizerURL, pack / "assets" / "tokenizer.json");
  EXPECT_FALSE(models.includesSpeech);
  EXPECT_EQ(models.speech, nullptr);
  const auto& language = std::get<LFM3AudioModels::CoreMLLanguageModel>(models.languageModel);
  std::vector<std::string> keys;
  for (const auto& [key, stage] : language.stages) {
    keys.push_back(key);
    // The 16-position prefill loads on first use.
    EXPECT_EQ(stage.isDeferred(), key.ends_with("p16")) << key;
  }
  // Keys join stage index and function name, and the comparison includes iteration order. That
  // order is textual, so "0:p16" precedes "0:p4" because '1' sorts below '4'.
  EXPECT_EQ(keys, (std::vector<std::string>{"0:d32", "0:d64", "0:p16", "0:p4", "1:d32", "1:d64",
                                            "1:p16", "1:p4"}));
  // Resolving has to follow the loop, which expects this stage to be still deferred.
  EXPECT_EQ(language.stages.at("1:p16").resolve()->functionName(), "p16");
  EXPECT_EQ(language.head->configuration()->computeUnits, Units::cpuAndGPU);
  ASSERT_EQ(models.encoder.size(), 3u);
  EXPECT_EQ(models.encoder.at(12)->configuration()->computeUnits, Units::cpuAndNeuralEngine);
  EXPECT_EQ(models.encoder.at(375)->functionName(), "n375");
  EXPECT_EQ(models.encoder.at(96)->configuration()->computeUnits, Units::cpuAndGPU);
}

TEST(LFM3AudioModelsTest, PackFaultsAreNamed) {
  struct Case {
    std::function<void(const fs::path&)> damage;
    std::string message;
  };
  // Returns a damage step that swaps the first match of one text for another. The searched text
  // must occur in packConfigJson(64), otherwise find returns npos and replace throws
  // std::out_of_range.
  const auto config = [](const std::string& from, const std::string& to) {
    return [from, to](const fs::path& pack) {
      auto text = lfm3_test::packConfigJson(64);
      text.replace(text.find(from), from.size(), to);
      // The temporary stream closes at the end of this statement, so the new config is on disk
      // before load reads it.
      std::ofstream(pack / "assets" / "config.json") << text;
    };
  };
  // The default table is 64 rows of 2048 two-byte values, 262144 bytes, so cutting one byte leaves
  // 262143. The shape value 4611686018427387904 is 2^62; times 2048 it no longer fits 64 bits and
  // must be refused as a shape. Three calls in a pack with stages 0 and 1 leave the last one
  // pointing at a stage 2 that does not exist.
  const Case cases[] = {
      {config("[64, 2048]", "[64, 2048, 1]"), "Invalid LFM3-Audio model: embedding shape"},
      {config("[64, 2048]", "[4611686018427387904, 2048]"),
       "Invalid LFM3-Audio model: embedding shape"},
      {[](const fs::path& pack) {
         fs::resize_file(pack / "assets" / "embed_tokens.f16.bin", 64 * 2048 * 2 - 1);
       },
       "Invalid LFM3-Audio model: embed_tokens.f16.bin is 262143 bytes, expected 262144"},
      {[](const fs::path& pack) { fs::remove(pack / "assets" / "tokenizer.json"); },
       "LFM3-Audio model not found: assets/tokenizer.json"},
      {[](const fs::path& pack) { fs::remove(pack / "assets" / "config.json"); },
       "LFM3-Audio model not found: config.json"},
      {config(R"("name": "p4", "q": 4, "role": "prefill")",
              R"("name": "p4", "q": 4, "role": "prefill", "calls": ["p4", "p4", "p4"])"),
       "Invalid LFM3-Audio model: stage 2"},
      {[](const fs::path& pack) { fs::remove_all(pack / "coreml" / "AudioEncoder-fp16.mlmodelc"); },
       "LFM3-Audio model not found: coreml/AudioEncoder-fp16.mlmodelc"},
  };
  // A fresh directory and pack per case keeps one fault from masking the next.
  for (const auto& c : cases) {
    TempDir dir;
    lfm3_test::writePack(dir.path());
    c.damage(dir.path());
    EXPECT_EQ(loadFailure([&] {
                LFM3AudioModels::load(dir.path(), LFM3AudioBackend::coreML, std::nullopt, false,
                                      kCpu);
              }),
              c.message);
  }
}

TEST(LFM3AudioModelsTest, CoreAIBackendNeedsTheRuntimeAndItsBundles) {
  TempDir dir;
  const fs::path pack = dir / "lfm3-audio-2b";
  lfm3_test::writePack(pack);
  const auto loadCoreAI = [&](bool speech) {
    return LFM3AudioModels::load(pack, LFM3AudioBackend::coreAI, std::nullopt, speech, kCpu);
  };
  // No runtime is installed yet, so both entry points refuse with the same message although the
  // pack is on disk.
  EXPECT_EQ(loadFailure([&] { loadCoreAI(false); }), LFM3AudioModels::coreAIRequired);
  EXPECT_EQ(loadFailure([&] {
              LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreAI, false, kCpu, {},
                                               dir.path());
            }),
            LFM3AudioModels::coreAIRequired);
  LFM3AudioModels::clearCoreAICache(std::nullopt, dir.path());  // nothing without Core AI

  WithCoreAI coreAI;
  EXPECT_EQ(loadFailure([&] { loadCoreAI(false); }),
            "LFM3-Audio model not found: coreai/LFM3-Audio-u8b32-f16L20-23.aimodel");
  // The bundle is found in a sibling folder named after the pack plus "-coreai", although load is
  // given just the pack path. An empty directory suffices, since its path is what gets checked.
  const fs::path sibling = dir / "lfm3-audio-2b-coreai" / "coreai";
  fs::create_directories(sibling / "LFM3-Audio-u8b32-f16L20-23.aimodel");
  const auto models = loadCoreAI(false);
  EXPECT_EQ(std::get<LFM3AudioModels::CoreAILanguageModel>(models.languageModel).bundle,
            sibling / "LFM3-Audio-u8b32-f16L20-23.aimodel");
  EXPECT_EQ(models.backend, LFM3AudioBackend::coreAI);
  EXPECT_EQ(models.encoder.size(), 3u);
  EXPECT_EQ(loadFailure([&] { loadCoreAI(true); }),
            "LFM3-Audio model not found: coreai/DepthDecoder-fp16-gpu.aimodel");

  LFM3AudioModels::clearCoreAICache(std::nullopt, dir.path());
  // One entry is expected, because the depth bundle does not exist on disk at this point.
  EXPECT_EQ(coreAI.runtime->cleared,
            (std::vector<fs::path>{sibling / "LFM3-Audio-u8b32-f16L20-23.aimodel"}));
}

TEST(LFM3AudioModelsTest, LoadsTheSpeechHalfWhenAskedFor) {
  TempDir dir;
  const fs::path pack = dir / "lfm3-audio-2b";
  lfm3_test::writePack(pack);
  lfm3_test::writeCodec(pack, {1, 4, 25});
  lfm3_test::writeDepth(pack);
  lfm3_test::writeSpeechAssets(pack);
  const auto models =
      LFM3AudioModels::load(pack, LFM3AudioBackend::coreML, std::nullopt, true, kCpu);
  EXPECT_TRUE(models.includesSpeech);
  ASSERT_NE(models.speech, nullptr);
  EXPECT_EQ(models.speech->codec.size(), 3u);
  EXPECT_EQ(models.speech->codec.at(25)->functionName(), "f25");
  EXPECT_TRUE(std::holds_alternative<LFM3AudioSpeechModels::CoreMLDepth>(models.speech->depth));

  // Core AI packs take the depth bundle beside the language model and no depth tables.
  fs::remove(pack / "assets" / "depth_tables.f16.bin");
  WithCoreAI coreAI;
  const fs::path sibling = dir / "lfm3-audio-2b-coreai" / "coreai";
  fs::create_directories(sibling / "LFM3-Audio-u8b32-f16L20-23.aimodel");
  fs::create_directories(sibling / "DepthDecoder-fp16-gpu.aimodel");
  const auto coreAIModels =
      LFM3AudioModels::load(pack, LFM3AudioBackend::coreAI, std::nullopt, true, kCpu);
  ASSERT_NE(coreAIModels.speech, nullptr);
  // std::get throws if the variant holds the Core ML form, so this checks the choice of depth
  // model as well as its path.
  EXPECT_EQ(std::get<LFM3AudioSpeechModels::CoreAIDepth>(coreAIModels.speech->depth).url,
            sibling / "DepthDecoder-fp16-gpu.aimodel");
}

// A load that fails below 30 GB free is a disk problem: the hub keeps the download.
TEST(LFM3AudioModelsTest, LowDiskTurnsLoadFailuresIntoLowDiskSpace) {
  testsupport::LoopbackHub hub;
  TempDir dir;
  const fs::path remote = dir / "remote";
  lfm3_test::writePack(remote);
  // A pack whose encoder lacks its offline functions loads no further than the encoder.
  lfm3_test::writeEncoder(remote, {12});
  hub.serveFolder(Repo(Repo::lfm3Audio).remotePath(), remote);
  const fs::path root = dir / "Models";
  const auto download = [&] {
    return LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, kCpu, {}, root);
  };
  {
    // One byte below the limit of 30,000,000,000. The message shows whole units of 10^9 and drops
    // the remainder, hence 29 GB and not a rounded 30.
    FreeDisk low(29999999999);
    try {
      download();
      FAIL() << "loaded";
    } catch (const LFM3AudioError& e) {
      EXPECT_EQ(e.errorCase(), LFM3AudioError::Case::lowDiskSpace);
      EXPECT_TRUE(e.preservesModelCache());
      // Searching from position 0 backwards can match only at the start, so this tests the prefix
      // and leaves the appended cause open.
      EXPECT_EQ(e.description().rfind("LFM3-Audio failed to load with 29 GB free disk", 0), 0u);
    }
  }
  // Baseline for the second attempt, whose requests must push the count higher to show that files
  // were fetched again.
  const auto afterFirst = hub.fileRequests();
  EXPECT_GT(afterFirst, 0u);
  EXPECT_TRUE(fs::exists(root / "lfm3-audio-2b" / "assets" / "config.json"));
  {
    // With enough room the failure is the model's own, after one fresh download.
    FreeDisk enough(30000000000);
    // Exactly 30,000,000,000 bytes already counts as enough, so the Core ML error arrives
    // unwrapped.
    EXPECT_THROW(download(), coreml::MLModelError);
    EXPECT_GT(hub.fileRequests(), afterFirst);
  }
  lfm3_test::writeEncoder(remote, {12, 96, 375});
  hub.serveFolder(Repo(Repo::lfm3Audio).remotePath(), remote);
  // An unknown disk figure must not stop a good pack from loading.
  FreeDisk unknown(std::nullopt);
  // Without this, the local folder could still hold the pack with the one-function encoder, and
  // the repaired one might not be fetched.
  fs::remove_all(root);
  const auto models = download();
  EXPECT_EQ(models.encoder.size(), 3u);
}

}  // namespace
}  // namespace drovan
