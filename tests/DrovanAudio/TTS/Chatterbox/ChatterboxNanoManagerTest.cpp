/*
 * Runs the Nano manager from a folder on disk to finished audio, and through a failed load
 * followed by a good one. The suite writes one full model folder up front and both tests copy it
 * into a temporary directory of their own, so a test can start without models and add them later.
 * Results are judged by the manager's initialized flag, the samples and the log lines of its
 * category. A loopback hub stands by in both tests, and its empty request list shows that the
 * models came from the copied folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChatterboxTestFiles.h"
#include "ChatterboxTestModels.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "TTS/Chatterbox/ChatterboxNanoManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace chatterbox_nano_manager_test {

namespace fs = std::filesystem;
namespace Names = ModelNames::ChatterboxNano;
using chatterboxtest::Tensor;
using Capacity = ChatterboxNanoOutputCapacity;

constexpr int kStop = 6562;
constexpr int kSilence = 4299;

// A complete "chatterbox-nano" folder at the published sizes, both capacities' bundles, a
// voice of 150 prompt tokens and the byte tokenizer; written once.
class ChatterboxNanoManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new foundation::TemporaryDirectory("nano-manager-source-");
    const auto repo = source();
    for (auto capacity : ChatterboxNanoOutputCapacities::allCases) {
      chatterboxtest::ModelSpec spec;
      spec.nano = true;
      spec.capacity = capacity;
      spec.geometry = ChatterboxNanoSynthesizer::geometry(capacity);
      // The Nano loop follows the first list: two speech tokens, then the stop.
      spec.script = {{100, 200, kStop}, {1, 1, 1}, {0, 0, 0}};
      // Has to agree with the 3 rows of t3_cond_emb in the voice written below.
      spec.condRows = 3;
      spec.textTokens = 3;     // "ab" → "Ab."
      spec.halfCache = false;  // a float32 cache skips the writer model's slow cast
      chatterboxtest::writeModels(repo, spec);
    }
    // Row r of the speech table starts with the value r and is zero elsewhere, so one row can be
    // told from another; the text rows are all zero.
    std::vector<float> speech(6563 * 768, 0.0f);
    for (int r = 0; r < 6563; ++r)
      speech[static_cast<std::size_t>(r) * 768] = static_cast<float>(r);
    chatterboxtest::writeFile(
        repo / Names::tablesFile,
        chatterboxtest::safetensors(
            {Tensor{"text_emb", "F16", {50276, 768}, std::string(50276 * 768 * 2, '\0')},
             Tensor::f32("speech_emb", {6563, 768}, speech)}));
    // 150 prompt tokens go with 300 feature rows, two per token. They also take room in the flow's
    // bucket: 500 − 150 − 3 silence tokens leaves 347 for speech.
    std::vector<std::int32_t> prompt(150);
    for (int i = 0; i < 150; ++i) prompt[static_cast<std::size_t>(i)] = 3000 + i;
    chatterboxtest::writeFile(
        repo / Names::defaultVoiceFile,
        chatterboxtest::safetensors(
            {Tensor::f32("t3_cond_emb", {1, 3, 768}, chatterboxtest::pattern(3 * 768)),
             Tensor::f32("prompt_feat", {1, 300, 80}, chatterboxtest::pattern(300 * 80)),
             Tensor::i32("prompt_token", {1, 150}, prompt),
             Tensor::f32("embedding", {1, 192}, chatterboxtest::pattern(192))}));
    chatterboxtest::writeFile(repo / Names::vocabFile, chatterboxtest::byteVocabJson());
    // A header without merge rules keeps every byte its own token, so "Ab." encodes to three
    // tokens, as textTokens above expects.
    chatterboxtest::writeFile(repo / Names::mergesFile, "#version: 0.2\n");
    chatterboxtest::writeFile(repo / Names::addedTokensFile, "{}");
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }
  static fs::path source() { return source_->path(); }

  // Offline mode is a static setting that outlives the test, so it is reset here, even after a
  // test that stopped early on an ASSERT.
  void TearDown() override { ModelHub::setOfflineMode(false); }

  // Keeps the manager's own messages only; the model loader logs under another category, and its
  // lines would upset the exact counts and indexes.
  static std::vector<std::string> lines(const oslog::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.category == "ChatterboxNanoManager" && r.subsystem == "com.drovaninference") {
        out.push_back(r.message);
      }
    }
    return out;
  }

  foundation::TemporaryDirectory dir{"nano-manager-"};

 private:
  static foundation::TemporaryDirectory* source_;
};

foundation::TemporaryDirectory* ChatterboxNanoManagerTest::source_ = nullptr;

// The whole road at the published sizes: 12 layers of 1 179 648 cache values, a 512-row
// prefill, the 500-token flow and 4 320 000 vocoder noise values.
TEST_F(ChatterboxNanoManagerTest, LoadsOnceAndSynthesizesAtThePublishedSizes) {
  testsupport::LoopbackHub hub;
  fs::copy(source(), dir.path() / "chatterbox-nano", fs::copy_options::recursive);
  oslog::LogCapture capture;
  ChatterboxNanoManager manager(Capacity::standard, {dir.path(), std::nullopt});
  EXPECT_FALSE(manager.isInitialized());
  // No initialize() comes first: synthesize loads the models itself, as the flag shows afterwards.
  const auto audio = manager.synthesize("ab", 0.8f, 1000, 0.95f, 1.2f, 42);
  EXPECT_TRUE(manager.isInitialized());
  EXPECT_EQ(audio.sampleRate, 24000);
  // 2 scripted tokens + 3 closing silence tokens = 5, each worth two frames of 480 samples: 4800
  // samples, or 0.20 s at 24 000 Hz. Token 100 is absent from the list read back because the first
  // token is faded in.
  ASSERT_EQ(audio.samples.size(), 2u * 5 * 480);
  EXPECT_EQ(chatterboxtest::tokensFromSamples(audio.samples),
            (std::vector<int>{200, kSilence, kSilence, kSilence}));
  // A repeated call must not load again: a second load would add another ready line and break the
  // count of 2 below.
  manager.initialize();
  EXPECT_TRUE(hub.server.requests().empty());

  const auto logged = lines(capture);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "Chatterbox Nano models ready (standard capacity)");
  EXPECT_EQ(logged[1].rfind("Synthesized 0.20s (5 tokens): prefill ", 0), 0u) << logged[1];
  EXPECT_NE(logged[1].find("ms/token, flow "), std::string::npos) << logged[1];
}

// A failed load leaves the manager empty; the next call loads from the start.
TEST_F(ChatterboxNanoManagerTest, RetriesAFailedLoad) {
  testsupport::LoopbackHub hub;
  ModelHub::setOfflineMode(true);
  oslog::LogCapture capture;
  ChatterboxNanoManager manager(Capacity::extended, {dir.path(), std::nullopt});
  EXPECT_EQ(manager.outputCapacity(), Capacity::extended);
  EXPECT_THROW(manager.initialize(), DownloadError);
  EXPECT_FALSE(manager.isInitialized());
  // Still offline, so the second try can succeed only from the copied files.
  fs::copy(source(), dir.path() / "chatterbox-nano", fs::copy_options::recursive);
  manager.initialize();
  EXPECT_TRUE(manager.isInitialized());
  EXPECT_TRUE(hub.server.requests().empty());
  // One line in total: the failed attempt logs nothing under this category.
  EXPECT_EQ(lines(capture),
            (std::vector<std::string>{"Chatterbox Nano models ready (extended capacity)"}));
}

}  // namespace chatterbox_nano_manager_test
}  // namespace drovan
