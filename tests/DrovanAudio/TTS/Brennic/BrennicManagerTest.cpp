#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "../G2P/G2PTestEnvironment.h"
#include "../G2P/G2PTestModels.h"
#include "BrennicTestModels.h"
#include "Shared/Logging/AppLogger.h"
#include "TTS/Brennic/BrennicError.h"
#include "TTS/Brennic/BrennicManager.h"
#include "TTS/Brennic/BrennicSymbols.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace brennic_manager_test {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using foundation::FileManager;
using Kind = BrennicError::Kind;

BrennicError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const BrennicError& error) {
    return error;
  }
  ADD_FAILURE() << "no BrennicError";
  return BrennicError::notInitialized();
}

std::string repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(BrennicSymbolsTest, TableIdsAndBlanks) {
  const auto& table = BrennicSymbols::table();
  ASSERT_EQ(table.size(), 178u);
  const auto& ids = BrennicSymbols::symbolToId();
  EXPECT_EQ(ids.size(), 177u);
  EXPECT_EQ(BrennicSymbols::allowedTokens().size(), 177u);
  const struct {
    char32_t symbol;
    std::int32_t id;
  } cases[] = {{U'_', 0},       {U';', 1},        {U'\u2014', 9},   {U'"', 11},
               {U' ', 16},      {U'A', 17},       {U'z', 68},       {U'\u0251', 69},
               {U'\u0259', 83}, {U'\u0279', 123}, {U'\u02C8', 156}, {U'\u2198', 173},
               {U'\'', 176},    {U'\u0329', 175}, {U'\u1D7B', 177}};
  for (const auto& c : cases) {
    EXPECT_EQ(ids.at(c.symbol), c.id) << static_cast<std::uint32_t>(c.symbol);
  }
  EXPECT_TRUE(BrennicSymbols::allowedTokens().contains("\xCB\x88"));  // ˈ
  EXPECT_FALSE(BrennicSymbols::allowedTokens().contains("ld"));

  const struct {
    const char* chunk;
    std::vector<std::int32_t> tokens;
  } chunks[] = {
      {"", {0}},
      {"123", {0}},
      {"a b", {0, 43, 0, 16, 0, 44, 0}},
      {"h\xC9\x99\xCB\x88", {0, 50, 0, 83, 0, 156, 0}},  // həˈ
      {"a\xCC\xA9'", {0, 43, 0, 175, 0, 176, 0}},        // a̩'
      {"x\xE2\x80\xA8", {0, 66, 0}},                     // an unknown separator is dropped
  };
  for (const auto& c : chunks) EXPECT_EQ(BrennicSymbols::tokenIds(c.chunk), c.tokens) << c.chunk;
}

TEST(BrennicSymbolsTest, PausesFollowTheLastCharacter) {
  const struct {
    const char* chunk;
    std::size_t samples;
  } cases[] = {{"wˈʌt?", 6720}, {"hˈeɪ!", 5760}, {"ɡʊd.", 5280},    {"ænd;", 3840},
               {"sˈoʊ:", 3120}, {"wˈɛl,", 2160}, {"ɡʊd. \t", 5280}, {"ɡʊd.\n", 1920},
               {"", 1920},      {" \t ", 1920},  {"ɡʊd", 1920},     {"ɡʊd\xE2\x80\xA6", 1920}};
  for (const auto& c : cases)
    EXPECT_EQ(BrennicSymbols::pauseSampleCount(c.chunk), c.samples) << c.chunk;
}

// A models folder with tiny nano models (every token lasts two frames) and an English front
// end: a G2P model answering "k", "ə" for any word and a small US lexicon.
class BrennicManagerTest : public ::testing::Test {
 protected:
  BrennicManagerTest() {
    brennic_test::EncoderScript encoder;
    encoder.durationScale = 0.0f;
    encoder.durationBias = 1.98f;
    brennic_test::writeVariantFolder(variantFolder(), 128, encoder, {1.0f, 2});
  }

  fs::path variantFolder() const { return dir.path() / "brennic-v2-coreml/nano"; }

  void writeFrontEnd() {
    const auto kokoro = dir.path() / "kokoro";
    FileManager::createDirectory(kokoro, true);
    FileManager::writeFile(kokoro / "g2p_vocab.json", R"({
      "grapheme_to_id": {"a": 4, "b": 5},
      "id_to_phoneme": {"4": "k", "5": "\u0259"}})");
    g2ptest::EnglishDecoder decoder;
    decoder.picks = {4, 5, 2};
    g2ptest::writeEnglishModels(kokoro, decoder);
    FileManager::writeFile(kokoro / "us_lexicon_cache.json", R"({
      "lower": {"hello": ["h", "\u0259", "l", "\u02c8", "O"], "world": ["w", "\u02c8\u025c", "\u0279", "ld"]},
      "caseSensitive": {"A": ["\u02c8", "A"]}})");
  }

  std::unique_ptr<BrennicManager> manager(float speed = 1.0f) {
    return std::make_unique<BrennicManager>(BrennicVariant::nano, dir.path(),
                                            MLComputeUnits::cpuOnly, 0.667f, speed);
  }

  std::vector<std::string> lines(AppLogger::Level level) const {
    std::vector<std::string> out;
    for (const auto& record : capture.records())
      if (record.category == BrennicManager::logCategory &&
          record.type == AppLogger::logType(level))
        out.push_back(record.message);
    return out;
  }

  foundation::TemporaryDirectory dir{"brennic-manager-"};
  foundation::TemporaryDirectory home{"brennic-home-"};
  ScopedEnvironment homeVariable{"HOME", home.path().string()};
  ScopedEnvironment noCi{"CI", std::nullopt};
  testsupport::LoopbackHub hub;  // serves nothing: every needed file is local
  oslog::LogCapture capture;
};

TEST_F(BrennicManagerTest, LifecycleAndInitializationOnce) {
  writeFrontEnd();
  auto brennic = manager();
  EXPECT_EQ(brennic->sampleRate(), 24000);
  EXPECT_FALSE(brennic->isAvailable());
  EXPECT_EQ(errorOf([&] { brennic->synthesize("hello", 1); }).errorCase(), Kind::notInitialized);
  EXPECT_EQ(errorOf([&] { brennic->synthesizeIpa("h\xC9\x99", 1); }).errorCase(),
            Kind::notInitialized);

  brennic->initialize();
  EXPECT_TRUE(brennic->isAvailable());
  EXPECT_EQ(lines(AppLogger::Level::info),
            std::vector<std::string>{"Brennic nano ready \xE2\x80\x94 lexicon 2 entries, compute "
                                     "cpuOnly"});
  EXPECT_TRUE(hub.server.requests().empty());
  const auto first = brennic->synthesizeIpa("h\xC9\x99l\xCB\x88o\xCA\x8A", 5);  // həlˈoʊ
  // Six ids and seven blanks of two frames each.
  EXPECT_EQ(first.size(), 13u * 2 * 256);

  // A second initialize() loads nothing: the models could be gone.
  fs::remove_all(variantFolder());
  brennic->initialize();
  EXPECT_EQ(brennic->synthesizeIpa("h\xC9\x99l\xCB\x88o\xCA\x8A", 5), first);

  brennic->cleanup();
  EXPECT_FALSE(brennic->isAvailable());
  EXPECT_EQ(errorOf([&] { brennic->synthesize("hello", 1); }).errorCase(), Kind::notInitialized);
  EXPECT_EQ(errorOf([&] { brennic->synthesizeIpa("h", 1); }).errorCase(), Kind::notInitialized);
  // Starting over needs the files again: with nothing cached and nothing served it fails and
  // leaves the manager uninitialized.
  auto failed = errorOf([&] { brennic->initialize(); });
  EXPECT_EQ(failed.errorCase(), Kind::downloadFailed);
  EXPECT_FALSE(brennic->isAvailable());
}

TEST_F(BrennicManagerTest, ChunksPausesAndSeeds) {
  writeFrontEnd();
  auto brennic = manager();
  brennic->initialize();

  // Nothing to speak, or nothing known.
  for (const char* ipa : {"", "  \n\t "}) {
    EXPECT_EQ(errorOf([&] { brennic->synthesizeIpa(ipa, 1); }).description(),
              "Brennic input processing failed: no speakable phonemes in input");
  }
  EXPECT_EQ(errorOf([&] { brennic->synthesizeIpa("1234", 1); }).description(),
            "Brennic input processing failed: synthesis produced no audio");

  // Two chunks: the first ends with "." at 200 characters, the second is spoken with seed + 1.
  const std::string first = repeat("h\xC9\x99 ", 66) + "h\xC9\x99.";  // 201 characters
  const std::string second = repeat("l\xC9\x91", 30) + " m";          // no break before its end
  const auto both = brennic->synthesizeIpa(first + " " + second, 7);
  const auto expected = joined({brennic->synthesizeIpa(first, 7), std::vector<float>(5280, 0.0f),
                                brennic->synthesizeIpa(second, 8)});
  EXPECT_EQ(both, expected);
  EXPECT_EQ(brennic->synthesizeIpa(first + " " + second, 7), both);
  EXPECT_NE(brennic->synthesizeIpa(first + " " + second, 8), both);

  // A first chunk of unknown symbols is skipped, but its pause still precedes the second.
  const std::string digits = repeat("1", 239);
  EXPECT_EQ(brennic->synthesizeIpa(digits + " " + second, 3),
            joined({std::vector<float>(1920, 0.0f), brennic->synthesizeIpa(second, 4)}));

  // The seed 2^64 - 1 wraps to 0 for the second chunk.
  const auto tail = brennic->synthesizeIpa(second, 0);
  const auto wrapped = brennic->synthesizeIpa(first + " " + second, ~0ULL);
  ASSERT_GT(wrapped.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), wrapped.end() - static_cast<long>(tail.size())));
  EXPECT_NE(tail, brennic->synthesizeIpa(second, 1));
}

TEST_F(BrennicManagerTest, ChunkLimitsAndSettingsReachTheSynthesizer) {
  writeFrontEnd();
  auto brennic = manager();
  brennic->initialize();
  // 128 characters of "a" with a combining line below: 256 known scalars, 513 tokens.
  EXPECT_EQ(errorOf([&] { brennic->synthesizeIpa(repeat("a\xCC\xA9", 128), 1); }).description(),
            "Brennic input processing failed: token count 513 out of range (1...512)");
  // 240 characters fit one chunk: 481 tokens of two frames.
  EXPECT_EQ(brennic->synthesizeIpa(repeat("a", 240), 1).size(), 481u * 2 * 256);

  for (float speed : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
    auto still = manager(speed);
    still->initialize();
    EXPECT_EQ(errorOf([&] { still->synthesizeIpa("h\xC9\x99", 1); }).errorCase(),
              Kind::inputProcessingFailed);
  }
  auto backwards = manager(-1.0f);
  backwards->initialize();
  EXPECT_EQ(errorOf([&] { backwards->synthesizeIpa("h\xC9\x99", 1); }).message(),
            "predicted zero total duration");
}

TEST_F(BrennicManagerTest, TextGoesThroughTheEnglishFrontEnd) {
  writeFrontEnd();
  auto brennic = manager();
  brennic->initialize();
  // The lexicon keeps one-character tokens only; its "O" is written out as "oʊ".
  EXPECT_EQ(brennic->synthesize("Hello.", 11),
            brennic->synthesizeIpa("h\xC9\x99l\xCB\x88o\xCA\x8A .", 11));
  // A word the lexicon lacks goes to the G2P model.
  EXPECT_EQ(brennic->synthesize("abba", 11), brennic->synthesizeIpa("k\xC9\x99", 11));
  EXPECT_EQ(errorOf([&] { brennic->synthesize("", 1); }).description(),
            "Brennic input processing failed: no speakable phonemes in input");
}

TEST_F(BrennicManagerTest, FrontEndFailureLeavesIpaSynthesis) {
  // No G2P files anywhere and a hub that has none: the front end fails, the models load.
  auto brennic = manager();
  brennic->initialize();
  EXPECT_TRUE(brennic->isAvailable());
  const auto warnings = lines(AppLogger::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("English frontend load failed (", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("); text synthesis unavailable, use synthesize(ipa:). Detail: "),
            std::string::npos)
      << warnings[0];
  EXPECT_TRUE(lines(AppLogger::Level::info).empty());

  EXPECT_EQ(brennic->synthesizeIpa("h\xC9\x99", 2).size(), 5u * 2 * 256);
  // Text falls back to a phonemizer without lexicon or model: nothing resolves a word.
  auto failure = errorOf([&] { brennic->synthesize("hello", 2); });
  EXPECT_EQ(failure.errorCase(), Kind::phonemizationFailed);
  EXPECT_EQ(failure.description().rfind("Brennic phonemization failed: ", 0), 0u);
}

TEST_F(BrennicManagerTest, FrontEndFailuresAreReportedAsBrennicErrors) {
  // The front end is StyleTTS2's: its download and phonemization errors come back in that
  // engine's words (the phonemization one inside Brennic's), its lines under its categories.
  auto brennic = manager();
  brennic->initialize();
  const auto warnings = lines(AppLogger::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind(
                "English frontend load failed (StyleTTS2 download failed: kokoro G2P assets: ", 0),
            0u)
      << warnings[0];
  EXPECT_EQ(errorOf([&] { brennic->synthesize("hello", 2); }).description(),
            "Brennic phonemization failed: StyleTTS2 phonemization failed: no words resolved by "
            "lexicon or G2P (input='hello')");
  std::set<std::string> categories;
  for (const auto& record : capture.records()) categories.insert(record.category);
  EXPECT_TRUE(categories.contains("StyleTTS2ResourceDownloader"));
  EXPECT_FALSE(categories.contains("EnglishIpaFrontEndDownloader"));
  EXPECT_FALSE(categories.contains("EnglishIpaPhonemizer"));
}

TEST_F(BrennicManagerTest, DownloadAndCreateInitializes) {
  writeFrontEnd();
  auto brennic =
      BrennicManager::downloadAndCreate(BrennicVariant::nano, dir.path(), MLComputeUnits::cpuOnly);
  EXPECT_TRUE(brennic->isAvailable());
  // Its defaults are noise scale 0.667 and speed 1.
  auto plain = manager();
  plain->initialize();
  EXPECT_EQ(brennic->synthesizeIpa("h\xC9\x99", 3), plain->synthesizeIpa("h\xC9\x99", 3));

  fs::remove_all(variantFolder() / "encoder.mlmodelc");
  // Complete by the cache's test (its descriptor is there) but without a program.
  fs::create_directories(variantFolder() / "encoder.mlmodelc");
  FileManager::writeFile(variantFolder() / "encoder.mlmodelc" / "coremldata.bin", "");
  EXPECT_EQ(errorOf([&] {
              BrennicManager::downloadAndCreate(BrennicVariant::nano, dir.path(),
                                                MLComputeUnits::cpuOnly);
            }).errorCase(),
            Kind::corruptedModel);
}

}  // namespace brennic_manager_test
}  // namespace drovan
