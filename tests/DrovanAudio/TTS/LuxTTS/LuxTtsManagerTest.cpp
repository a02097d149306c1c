/*
 * Drives LuxTtsManager from construction through synthesis to cleanup, using tiny models in place
 * of the real ones. The suite writes one model repository and one spoken prompt, and most tests
 * take a fresh, initialized manager over them from ready(). Text, phonemes and token ids enter by
 * separate calls and must yield the same samples, which ties the phonemizer, the tokenizer and the
 * synthesizer together. Other tests cover the download, the splitting of long input and bad prompt
 * audio. Synthesis needs initialize() first, and log lines are checked through managerMessages().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../G2P/G2PTestEnvironment.h"
#include "LuxTtsTestModels.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsG2p.h"
#include "TTS/LuxTTS/LuxTtsG2pResources.h"
#include "TTS/LuxTTS/LuxTtsManager.h"
#include "TTS/LuxTTS/LuxTtsModelStore.h"
#include "TTS/LuxTTS/LuxTtsSolver.h"
#include "TTS/LuxTTS/LuxTtsSynthesizer.h"
#include "TTS/LuxTTS/LuxTtsTokenizer.h"
#include "audio/TestAudio.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace luxtts_manager_test {

namespace fs = std::filesystem;
namespace audio = test_support::audio;
using Kind = LuxTtsError::Kind;
using Ids = LuxTtsManager::Ids;

// "tokens.txt" over the phonemizer's checked-in alphabet, the space and the punctuation.
std::string alphabetTokens() {
  const auto text = foundation::FileManager::readFile(
      fs::path(DROVAN_SOURCE_DIR) / "DrovanAudio/TTS/LuxTTS/G2pResources/alphabet.txt");
  // Ids are handed out without gaps: 0 and 1 here, 2 to 8 for the seven marks, and the alphabet
  // from 9 on.
  std::string tokens = "_\t0\n \t1\n";
  int id = 2;
  for (const char* mark : {",", ".", "!", "?", ";", ":", "-"}) {
    tokens += std::string(mark) + "\t" + std::to_string(id++) + "\n";
  }
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    // A last line without a newline must end at the text's size. Left at npos, end + 1 would wrap
    // to 0 and the loop would start over without end.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Blank lines and comment lines use up no id.
    if (line.empty() || line[0] == '#') continue;
    // Keeps what stands before the first tab; in a line without one, find() gives npos and
    // substr() takes the whole line.
    tokens += line.substr(0, line.find('\t')) + "\t" + std::to_string(id++) + "\n";
  }
  return tokens;
}

// Filters by category because the capture may also hold lines from the store or the downloader,
// which would upset the exact comparisons below. The order of the records is kept.
std::vector<std::string> managerMessages(const oslog::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.category == LuxTtsManager::logCategory) out.push_back(r.message);
  }
  return out;
}

// All tests share one root and some write audio into it, so new file names must not clash with
// those in use, and "missing.wav" and "absent.bundle" must stay absent.
class LuxTtsManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new foundation::TemporaryDirectory("luxtts-manager-");
    // The models go in a "luxtts" subfolder because the manager is given the folder above it.
    luxtts_test::writeRepository(root_->path() / "luxtts", {}, alphabetTokens());
    // The same sentence is the transcript in TheThreeRoadsMeetInOneCore; change both together.
    audio::speak("This is my voice, speaking slowly.", root_->path() / "prompt.wav");
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path root() { return root_->path(); }
  static fs::path prompt() { return root_->path() / "prompt.wav"; }

  std::unique_ptr<LuxTtsManager> ready() {
    auto manager = std::make_unique<LuxTtsManager>(root(), "gpu", coreml::MLComputeUnits::cpuOnly);
    manager->initialize();
    return manager;
  }

 private:
  static foundation::TemporaryDirectory* root_;
};

foundation::TemporaryDirectory* LuxTtsManagerTest::root_ = nullptr;

TEST_F(LuxTtsManagerTest, LifecycleAndCallsBeforeInitialize) {
  // A phonemizer that cannot be built would fail with tokenizerFailed: the text road must
  // refuse before it is made.
  ScopedEnvironment noBundle(LuxTtsG2pResources::bundleOverrideVariable,
                             (root() / "absent.bundle").string());
  LuxTtsManager manager(root(), "gpu", coreml::MLComputeUnits::cpuOnly);
  EXPECT_FALSE(manager.isAvailable());
  // The message is the same for all three calls, although each brings a different kind of input.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { manager.synthesize("Hello.", prompt(), "Hi."); },
           [&] { manager.synthesizePhonemes("h", prompt(), "h"); },
           [&] { manager.synthesizeTokenIds({5}, prompt(), {5}); }}) {
    EXPECT_EQ(luxtts_test::errorOf(call).description(),
              "LuxTTS is not initialized. Call initialize() first.");
  }
  // g2p() reports what has been built and builds nothing itself. englishG2p() does try to build,
  // fails on the overridden bundle path, and must leave no half-made phonemizer behind.
  EXPECT_EQ(manager.g2p(), nullptr);
  EXPECT_EQ(luxtts_test::errorOf([&] { manager.englishG2p(); }).errorCase(), Kind::tokenizerFailed);
  EXPECT_EQ(manager.g2p(), nullptr);

  oslog::LogCapture capture;
  // Succeeds while the bundle override is still in force, so initialization does not depend on the
  // phonemizer.
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  const auto store = manager.store();
  EXPECT_EQ(manager.synthesizer()->store(), store);
  manager.initialize();  // ready: nothing is touched
  EXPECT_EQ(manager.store(), store);
  // Exactly one line: the second initialize() returned without loading or logging again.
  EXPECT_EQ(managerMessages(capture), std::vector<std::string>{"LuxTTS ready (variant: gpu)"});

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(manager.store(), nullptr);
  EXPECT_EQ(manager.synthesizer(), nullptr);
  // The test still holds the old store. cleanup() must have unloaded it, not merely dropped the
  // manager's own reference.
  EXPECT_EQ(luxtts_test::errorOf([&] { store->textEncoder(); }).errorCase(), Kind::notInitialized);
  EXPECT_EQ(
      luxtts_test::errorOf([&] { manager.synthesizeTokenIds({5}, prompt(), {5}); }).errorCase(),
      Kind::notInitialized);
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  // The first store is still held here, so a new one cannot turn up at the same address and the
  // comparison means something.
  EXPECT_NE(manager.store(), store);
}

TEST_F(LuxTtsManagerTest, DownloadAndCreateFetchesTheModelsOrFails) {
  testsupport::LoopbackHub hub;
  hub.serveFolder("DrovanInference/luxtts-coreml", root() / "luxtts");
  foundation::TemporaryDirectory cache("luxtts-manager-cache-");
  const auto manager =
      LuxTtsManager::downloadAndCreate(cache.path(), "gpu", coreml::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(manager->isAvailable());
  EXPECT_TRUE(fs::exists(cache.path() / "luxtts/gpu/FmDecoder.mlmodelc"));

  // initialize() hands its progress handler to the download.
  foundation::TemporaryDirectory other("luxtts-manager-progress-");
  // Needs an empty folder of its own: with the models already cached there would be no download to
  // report.
  LuxTtsManager watched(other.path(), "gpu", coreml::MLComputeUnits::cpuOnly);
  // Atomic so that reports count correctly even when they arrive from another thread.
  std::atomic<int> reports = 0;
  watched.initialize([&](const DownloadProgress&) { ++reports; });
  EXPECT_TRUE(watched.isAvailable());
  EXPECT_GT(reports.load(), 0);

  // This hub serves nothing and is created while the first is still alive; the call must reach
  // this one and fail.
  testsupport::LoopbackHub empty;
  foundation::TemporaryDirectory nothing("luxtts-manager-nothing-");
  EXPECT_EQ(luxtts_test::errorOf([&] {
              LuxTtsManager::downloadAndCreate(nothing.path(), "gpu");
            }).errorCase(),
            Kind::downloadFailed);
}

TEST_F(LuxTtsManagerTest, TheThreeRoadsMeetInOneCore) {
  const auto manager = ready();
  const auto g2p = manager->englishG2p();
  // The phonemizer is built once and then shared, so a second call returns the same object.
  EXPECT_EQ(manager->englishG2p(), g2p);
  const auto tokenizer = manager->store()->tokenizer();

  // The text road is the phonemizer's phonemes as ids; the phoneme road the same ids.
  const std::string text = "The quick brown fox jumps over the lazy dog.";
  const std::string transcript = "This is my voice, speaking slowly.";
  const auto phonemes = g2p->phonemize(text);
  const auto promptPhonemes = g2p->phonemize(transcript);
  const Ids ids = tokenizer.tokenIds(phonemes);
  const Ids promptIds = tokenizer.tokenIds(promptPhonemes);
  // Guards against a symbol table that drops most phonemes, in which case the three results could
  // agree on almost nothing.
  ASSERT_GT(ids.size(), 20u);
  ASSERT_GT(promptIds.size(), 20u);

  // The trailing arguments are the same on all three roads, so the form of the input is the one
  // difference. Samples are compared exactly, which requires synthesis to be repeatable.
  const auto byTokens = manager->synthesizeTokenIds(ids, prompt(), promptIds, 1.0f, 9, 0);
  const auto byText = manager->synthesize(text, prompt(), transcript, 1.0f, 9, 0);
  const auto byPhonemes =
      manager->synthesizePhonemes(phonemes, prompt(), promptPhonemes, 1.0f, 9, 0);
  EXPECT_FALSE(byTokens.samples.empty());
  EXPECT_EQ(byText.samples, byTokens.samples);
  EXPECT_EQ(byPhonemes.samples, byTokens.samples);
  EXPECT_EQ(byText.generatedFrames, byTokens.generatedFrames);
  EXPECT_EQ(byTokens.sampleRate, 48000);
  // Changing the fifth argument from 9 to 10 must not alter the length; the sample values are not
  // compared.
  EXPECT_EQ(manager->synthesizeTokenIds(ids, prompt(), promptIds, 1.0f, 10, 0).samples.size(),
            byTokens.samples.size());

  // No text ids reach the pass, which names them.
  EXPECT_EQ(luxtts_test::errorOf([&] {
              manager->synthesizeTokenIds({}, prompt(), promptIds);
            }).description(),
            "LuxTTS tokenizer failure: text produced no tokens");
}

TEST_F(LuxTtsManagerTest, LongTextContinuesOverSpansThroughTheWholeChain) {
  const auto manager = ready();
  // 188 prompt frames over 40 ids at speed 1.25: spans of at most 102 ids, so 150 ids make two
  // of 75.
  const auto file = root() / "two-seconds.wav";
  // 48 000 samples at 24 000 Hz are two seconds, and (48 000 + 128) / 256 rounds down to the 188
  // frames expected below.
  audio::writeWavFloat(file, audio::makeTone(200.0, 24000.0, 48000, 0.3f), 24000);
  // Parentheses matter: 40 copies of id 12 and 150 copies of id 13. Braces would make lists of two
  // ids.
  const Ids promptIds(40, 12), ids(150, 13);
  const auto first = LuxTtsSolver::generatedFrames(188, 40, 75, 1.25);
  // The second span's prompt is the first span's audio, fitted to its frames, at speed 1.0.
  const auto second = LuxTtsSolver::generatedFrames(static_cast<std::int64_t>(first), 75, 75, 1.0);
  oslog::LogCapture capture;
  const auto result = manager->synthesizeTokenIds(ids, file, promptIds, 1.25f, 5, 0);
  EXPECT_EQ(result.promptFrames, 188);
  EXPECT_EQ(result.generatedFrames, first + second);
  // Counts the prompt's frames once, although the second span was conditioned on other audio.
  EXPECT_EQ(result.featuresLength, 188 + first + second);
  // The tiny vocoder's audio is loud throughout: one speech run per span, nothing trimmed,
  // the joins blended over 1 440 samples.
  EXPECT_EQ(result.samples.size(),
            static_cast<std::size_t>((first - 1) * 512 + (second - 1) * 512 - 1440));
  // Checked as one sum to show that neither a redraw nor a leftover pause took place.
  EXPECT_EQ(result.redraws + result.residualPauses, 0);
  const auto messages = managerMessages(capture);
  ASSERT_FALSE(messages.empty());
  // Compares the first message alone, so later lines from the manager are allowed.
  EXPECT_EQ(messages.front(),
            "LuxTTS continuation synthesis: 150 target tokens in 2 balanced spans (\u2264 102 "
            "tokens each)");
}

TEST_F(LuxTtsManagerTest, PausePositionsSpreadEvenly) {
  // Positions are the midpoints of n equal parts, (i + 0.5) / n: for 2 that is 0.25 and 0.75.
  // These values are exact in binary, so plain equality holds. Zero and negative counts give an
  // empty list.
  EXPECT_EQ(LuxTtsManager::evenPausePositions(2), (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(LuxTtsManager::evenPausePositions(1), (std::vector<double>{0.5}));
  EXPECT_TRUE(LuxTtsManager::evenPausePositions(0).empty());
  EXPECT_TRUE(LuxTtsManager::evenPausePositions(-3).empty());
}

TEST_F(LuxTtsManagerTest, PromptFilesUnreadableOrLong) {
  const auto manager = ready();
  const Ids promptIds(60, 12), ids(30, 13);

  const auto missing = root() / "missing.wav";
  const auto unreadable =
      luxtts_test::errorOf([&] { manager->synthesizeTokenIds(ids, missing, promptIds); });
  EXPECT_EQ(unreadable.errorCase(), Kind::invalidPromptAudio);
  // The text after the path comes from the audio loader, so the comparison stops at the colon.
  EXPECT_EQ(unreadable.description().rfind(
                "LuxTTS prompt audio invalid: cannot load " + missing.string() + ": ", 0),
            0u)
      << unreadable.description();
  const auto garbage = root() / "garbage.wav";
  foundation::FileManager::writeFile(garbage, "not a sound file at all");
  EXPECT_EQ(luxtts_test::errorOf([&] {
              manager->synthesizeTokenIds(ids, garbage, promptIds);
            }).errorCase(),
            Kind::invalidPromptAudio);

  // 156 000 samples at 24 000 Hz are 6.5 s, over the limit; 120 000 are exactly 5.0 s and must not
  // warn. Both give 469 frames, (120 000 + 128) / 256 rounded down, because the longer clip is cut
  // to 5 s first.
  const struct {
    std::size_t samples;
    std::vector<std::string> warnings;
  } cases[] = {
      {156000,
       {"LuxTTS prompt is 6.5 s; only the first 5.0 s condition the model while the whole "
        "transcript sets the duration ratio \u2014 trim the clip and transcript to match"}},
      {120000, {}},
  };
  for (const auto& c : cases) {
    // The sample count in the name keeps the cases from overwriting each other's file.
    const auto file = root() / ("long" + std::to_string(c.samples) + ".wav");
    audio::writeWavFloat(file, audio::makeTone(200.0, 24000.0, c.samples, 0.3f), 24000);
    oslog::LogCapture capture;
    const auto result = manager->synthesizeTokenIds(ids, file, promptIds, 1.0f, 1, 0);
    EXPECT_EQ(result.promptFrames, 469) << c.samples;
    std::vector<std::string> warnings;  // the long-prompt line
    for (const auto& r : capture.records()) {
      if (r.category == LuxTtsManager::logCategory && r.message.rfind("LuxTTS prompt is", 0) == 0) {
        warnings.push_back(r.message);
      }
    }
    EXPECT_EQ(warnings, c.warnings) << c.samples;
  }
}

}  // namespace luxtts_manager_test
}  // namespace drovan
