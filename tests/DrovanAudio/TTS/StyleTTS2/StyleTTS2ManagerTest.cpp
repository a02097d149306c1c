/*
 * Drives StyleTTS2Manager from text, IPA or token ids to samples, using small test models written
 * into a temporary folder. Much of the checking is by equality: for one seed and one reference
 * recording, every route to the same tokens has to give identical samples. The fixture writes the
 * models, the G2P files, the lexicon cache and a reference tone before each test, and a test that
 * needs something broken changes those files before calling initialize(). Log lines are captured
 * because some outcomes, such as a lexicon that fails to load, show up there and not as an error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../G2P/G2PTestEnvironment.h"
#include "../G2P/G2PTestModels.h"
#include "StyleTTS2TestModels.h"
#include "TTS/StyleTTS2/StyleTTS2Constants.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"
#include "TTS/StyleTTS2/StyleTTS2Manager.h"
#include "TTS/StyleTTS2/StyleTTS2MelExtractor.h"
#include "TTS/StyleTTS2/StyleTTS2TextCleaner.h"
#include "audio/TestAudio.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace styletts2_manager_test {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using foundation::FileManager;
using Kind = StyleTTS2Error::Kind;
using Samples = std::vector<float>;

// Runs the action and hands back the error it threw; other exception types pass through and fail
// the test. The value returned when nothing is thrown is a filler that could equal an expected
// notInitialized, so ADD_FAILURE is what makes that case fail.
StyleTTS2Error errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const StyleTTS2Error& error) {
    return error;
  }
  ADD_FAILURE() << "no StyleTTS2Error";
  return StyleTTS2Error::notInitialized();
}

// A models folder with the test chain (every bucket), a G2P model that answers "kə" for any
// word, and a lexicon cache (pieces outside the symbol table are dropped when it is loaded);
// nothing needs the hub.
class StyleTTS2ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    styletts2test::writeChain(models() / "styletts2", {}, {64, 128, 256});
    const auto kokoro = models() / "kokoro";
    // The folder has to exist before the vocabulary, the models and the lexicon are written into
    // it.
    FileManager::createDirectory(kokoro, true);
    FileManager::writeFile(kokoro / "g2p_vocab.json", R"({
      "grapheme_to_id": {"a": 4}, "id_to_phoneme": {"4": "k", "5": "\u0259"}})");
    g2ptest::EnglishDecoder decoder;
    // Ids 4 and 5 are "k" and "ə" in the vocabulary above, which yields "kə"; 2 has no entry
    // there.
    decoder.picks = {4, 5, 2};
    g2ptest::writeEnglishModels(kokoro, decoder);
    // "ld" is the piece outside the symbol table, so "world" is read as wˈɜɹld. The "O" in "hello"
    // is spoken as oʊ.
    writeLexicon(
        R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "O"], "world": ["w", "ˈ", "ɜ", "ɹ", "l", "d", "ld"]},
                     "caseSensitive": {"A": ["ˈA"]}})");
    test_support::audio::writeWav16(reference(),
                                    test_support::audio::makeTone(220, 24000, 4800, 0.3), 24000);
  }
  void writeLexicon(const std::string& json) {
    FileManager::writeFile(models() / "kokoro" / "us_lexicon_cache.json", json);
  }
  fs::path models() const { return dir_.path() / "Models"; }
  fs::path reference() const { return dir_.path() / "reference.wav"; }
  // Both the category and the whole message must match, so a changed count or unit name in a line
  // makes this false.
  bool logged(const std::string& line) const {
    for (const auto& record : capture_.records())
      if (record.category == StyleTTS2Manager::logCategory && record.message == line) return true;
    return false;
  }

  // Declared first and therefore destroyed last, after the log capture and the hub.
  foundation::TemporaryDirectory dir_{"styletts2-manager-"};
  ScopedEnvironment noCi_{"CI", std::nullopt};
  testsupport::LoopbackHub hub_;  // catches any request; none is expected
  oslog::LogCapture capture_;
};

TEST_F(StyleTTS2ManagerTest, EveryEntryNeedsInitializeAndCleanupReturnsToTheStart) {
  StyleTTS2Manager manager(models(), MLComputeUnits::cpuOnly);
  // One frame of 80 bands, matching the frame count of 1 passed with it below.
  const Samples mel(80, 0.5f);
  const std::vector<std::function<void()>> entries = {
      [&] { manager.synthesize("hello", reference(), 0.3f, 0.7f, 1); },
      [&] { manager.synthesizeIPA("hɛlO", reference(), 0.3f, 0.7f, 1); },
      [&] { manager.synthesize(std::vector<std::int32_t>{1}, reference(), 0.3f, 0.7f, 1); },
      [&] { manager.synthesize(std::vector<std::int32_t>{1}, mel, 1, 0.3f, 0.7f, 1); },
      [&] { manager.referenceMel(reference()); },
  };
  // The second round shows that cleanup() brings back the uninitialized state and that the same
  // manager can be initialized again.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(manager.isAvailable());
    for (const auto& entry : entries) EXPECT_EQ(errorOf(entry).errorCase(), Kind::notInitialized);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    manager.initialize();  // a second call does nothing
    // Nothing is compared here: an entry that throws after initialize() fails the test.
    for (const auto& entry : entries) entry();
    manager.cleanup();
  }
  EXPECT_TRUE(logged("StyleTTS2 ready (compute units: cpuOnly)"));
  EXPECT_TRUE(logged("Loaded Misaki lexicon cache: 2 lower entries, 1 case-sensitive entries"));
  EXPECT_TRUE(hub_.server.requests().empty());
  struct Case {
    MLComputeUnits units;
    const char* name;
  };
  // The value 7 matches none of the four units listed and has to fall back to "unknown".
  for (const Case& c :
       {Case{MLComputeUnits::cpuOnly, "cpuOnly"}, Case{MLComputeUnits::cpuAndGPU, "cpuAndGPU"},
        Case{MLComputeUnits::all, "all"},
        Case{MLComputeUnits::cpuAndNeuralEngine, "cpuAndNeuralEngine"},
        Case{static_cast<MLComputeUnits>(7), "unknown"}})
    EXPECT_EQ(StyleTTS2Manager::computeUnitsName(c.units), c.name);
}

TEST_F(StyleTTS2ManagerTest, TextIpaAndIdsMeetInTheSameTokens) {
  StyleTTS2Manager manager(models(), MLComputeUnits::cpuOnly);
  manager.initialize();
  const auto ids = StyleTTS2TextCleaner::encode("həlˈoʊ , wˈɜɹld .", true);
  const auto byIds = manager.synthesize(ids, reference(), 0.3f, 0.7f, 9);
  EXPECT_FALSE(byIds.empty());
  // The text route looks up lower-cased words and sets punctuation apart with spaces, arriving at
  // the same string as the IPA call below. The seed must be 9 in all of these calls, since it
  // changes the samples.
  EXPECT_EQ(manager.synthesize("Hello, world.", reference(), 0.3f, 0.7f, 9), byIds);
  EXPECT_EQ(manager.synthesizeIPA("həlˈoʊ , wˈɜɹld .", reference(), 0.3f, 0.7f, 9), byIds);
  const auto mel = manager.referenceMel(reference());
  EXPECT_EQ(manager.synthesize(ids, mel.mel, mel.frames, 0.3f, 0.7f, 9), byIds);
  // The spectrogram of the converted file, as the extractor makes it.
  EXPECT_EQ(mel.frames, 4800 / 300 + 1);
  EXPECT_NE(manager.synthesize(ids, reference(), 0.3f, 0.7f, 10), byIds);

  // Text without any phoneme is the pad token alone.
  EXPECT_EQ(manager.synthesize(" \n", reference(), 0.3f, 0.7f, 9),
            manager.synthesize(std::vector<std::int32_t>{0}, reference(), 0.3f, 0.7f, 9));

  // IPA is never split: 256 symbols and the pad are one token too many.
  const auto error =
      errorOf([&] { manager.synthesizeIPA(std::string(256, 'a'), reference(), 0.3f, 0.7f, 1); });
  // The limit is reported as a missing bucket and not as textTooLong.
  EXPECT_EQ(error.errorCase(), Kind::noBucketAvailable);
  EXPECT_EQ(error.tokenCount(), 257);
  // Sizes the caller gets wrong are refused, not copied.
  EXPECT_EQ(errorOf([&] {
              manager.synthesize(std::vector<std::int32_t>{}, mel.mel, mel.frames, 0.3f, 0.7f, 1);
            }).errorCase(),
            Kind::invalidTensorShape);
  // The recording has 17 frames, hence 80 × 17 = 1360 values; claiming 18 frames would call for
  // 1440.
  EXPECT_EQ(
      errorOf([&] { manager.synthesize(ids, mel.mel, mel.frames + 1, 0.3f, 0.7f, 1); }).errorCase(),
      Kind::invalidTensorShape);
}

// Text that is too long for one pass is cut into chunks, each synthesized with the caller's seed,
// and the samples are joined end to end with nothing added between them.
TEST_F(StyleTTS2ManagerTest, LongTextIsSpokenChunkByChunkWithOneSpectrogram) {
  StyleTTS2Manager manager(models(), MLComputeUnits::cpuOnly);
  manager.initialize();
  // 30 × "həlˈoʊ , " is 270 characters: two chunks, cut after a comma.
  std::string text, first, second;
  for (int i = 0; i < 30; ++i) text += "hello, ";
  const std::string item = "həlˈoʊ ,";
  // An item is 8 characters, or 9 with the space after it. Joined, 28 items take 251 characters
  // and 29 would take 260, over the limit of 255. The limit counts characters: an item is 11 bytes
  // in UTF-8, so a limit in bytes would cut much earlier.
  for (int i = 0; i < 28; ++i) first += (i ? " " : "") + item;
  for (int i = 0; i < 2; ++i) second += (i ? " " : "") + item;
  // Both parts use seed 4, because the noise starts afresh from the given seed for each chunk.
  Samples expected = manager.synthesizeIPA(first, reference(), 0.3f, 0.7f, 4);
  const auto tail = manager.synthesizeIPA(second, reference(), 0.3f, 0.7f, 4);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(manager.synthesize(text, reference(), 0.3f, 0.7f, 4), expected);
}

TEST_F(StyleTTS2ManagerTest, ReferenceAudioFailuresAndEmptyRecordings) {
  StyleTTS2Manager manager(models(), MLComputeUnits::cpuOnly);
  manager.initialize();
  const auto missing = dir_.path() / "missing.wav";
  FileManager::writeFile(dir_.path() / "text.wav", "not audio");
  // One path doesn't exist and the other holds no audio; both must give the same kind of error,
  // from synthesis and from referenceMel alike.
  for (const auto& path : {missing, dir_.path() / "text.wav"}) {
    const auto error = errorOf([&] { manager.synthesizeIPA("ə", path, 0.3f, 0.7f, 1); });
    EXPECT_EQ(error.errorCase(), Kind::unsupportedReferenceAudio);
    EXPECT_FALSE(error.value().empty());
    EXPECT_EQ(errorOf([&] { manager.referenceMel(path); }).errorCase(),
              Kind::unsupportedReferenceAudio);
  }
  // A recording without samples still gives one spectrogram frame.
  test_support::audio::writeWav16(dir_.path() / "empty.wav", {}, 24000);
  // The count is samples / 300 + 1, so zero samples leave 1.
  EXPECT_EQ(manager.referenceMel(dir_.path() / "empty.wav").frames, 1);
  EXPECT_FALSE(manager.synthesizeIPA("ə", dir_.path() / "empty.wav", 0.3f, 0.7f, 1).empty());
}

TEST_F(StyleTTS2ManagerTest, ALexiconThatWillNotLoadOnlyWarns) {
  // Replaces the good cache from SetUp with cut-off JSON; this has to come before initialize(),
  // which reads it.
  writeLexicon("{\"lower\": [");
  StyleTTS2Manager manager(models(), MLComputeUnits::cpuOnly);
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  bool warned = false;
  // Only the start and end of the message are fixed, as the text in the brackets comes from the
  // failed load.
  for (const auto& record : capture_.records())
    warned |= record.message.rfind("Lexicon cache load failed (", 0) == 0 &&
              record.message.ends_with("); falling back to G2P-only path");
  EXPECT_TRUE(warned);
  // Every word now goes to the G2P model.
  EXPECT_EQ(manager.synthesize("hello", reference(), 0.3f, 0.7f, 2),
            manager.synthesizeIPA("kə", reference(), 0.3f, 0.7f, 2));
}

TEST_F(StyleTTS2ManagerTest, AFailedFrontEndLeavesTheManagerUnavailableUntilItsFilesAppear) {
  const auto decoder = models() / "kokoro" / "G2PDecoder.mlmodelc";
  // Moved aside rather than deleted so that it can be put back for the second attempt.
  fs::rename(decoder, dir_.path() / "decoder");
  StyleTTS2Manager manager(models(), MLComputeUnits::cpuOnly);
  // With the decoder gone the manager turns to the hub, which serves nothing in this fixture, so
  // the failure is a download error.
  EXPECT_EQ(errorOf([&] { manager.initialize(); }).errorCase(), Kind::downloadFailed);
  EXPECT_FALSE(manager.isAvailable());
  fs::rename(dir_.path() / "decoder", decoder);
  // The same manager object is used again, so the failed attempt must not leave it half
  // initialized.
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
}

}  // namespace styletts2_manager_test
}  // namespace drovan
