/*
 * Runs the whole synthesis manager against scripted stage models written to a temporary folder,
 * from text through phonemes and pieces to samples and WAV bytes. The expected numbers come from
 * simple arithmetic: a piece has one token per phoneme plus two for its ends, a token lasts two
 * frames unless the script or a pause says otherwise, and a frame is 600 samples at 24000 Hz. A
 * repository has to be on disk before a manager synthesizes from it. Other tests cover splitting,
 * pauses, cancellation, voices, the language front ends and a system release warning.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "KokoroTestModels.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneManager.h"
#include "TTS/Kokoro/KokoroAneModelStore.h"
#include "TTS/Kokoro/KokoroAneV3Assets.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "host/HostInfo.h"

namespace drovan {
namespace {

using kokorotest::StageScript;

// Asks the external `soxi` tool for one header field, so the WAV is judged by an independent
// reader. Error output is merged into the result, which puts a missing tool or unreadable file
// into the failed comparison. If the pipe can't be opened the result is empty.
std::string soxi(const std::filesystem::path& file, const char* option) {
  const auto command = std::string("soxi ") + option + " '" + file.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Each test gets its own temporary folder as the model directory. The fallback captures the
// fixture, so managers must not outlive it; the tests keep them as locals.
class KokoroAneManagerTest : public ::testing::Test {
 protected:
  KokoroAneManager::Options options(KokoroAneVariant variant) {
    KokoroAneManager::Options o;
    o.variant = variant;
    o.directory = dir_.path();
    o.computeUnits = KokoroAneComputeUnits::cpuOnly();
    o.resources = KokoroAneResources::localFiles();
    o.englishFallback = [this](const std::string& key) -> std::optional<std::vector<std::string>> {
      fallbackCalls_.push_back(key);
      // The flap U+027E shows the symbol mapping at work: these two pieces join to "waɾer", which
      // the manager reports as "waTer".
      if (key == "water") return std::vector<std::string>{"wa", "\u027Eer"};
      return std::vector<std::string>{key};
    };
    return o;
  }
  // A Japanese manager takes text made of phoneme symbols as phonemes, unchanged.
  std::unique_ptr<KokoroAneManager> japanese(const StageScript& script = {}) {
    // The folder name has to match the variant: "ANE-ja" here, "ANE" for English and "ANE-zh" for
    // Mandarin, all below the same repository folder.
    kokorotest::writeRepository(dir_.path() / "kokoro-82m-coreml" / "ANE-ja", script, {"jf_alpha"},
                                true);
    return std::make_unique<KokoroAneManager>(options(KokoroAneVariant::japanese));
  }
  std::unique_ptr<KokoroAneManager> english(const StageScript& script = {}) {
    kokorotest::writeRepository(dir_.path() / "kokoro-82m-coreml" / "ANE", script, {"af_heart"});
    return std::make_unique<KokoroAneManager>(options(KokoroAneVariant::english));
  }

  foundation::TemporaryDirectory dir_;
  std::vector<std::string> fallbackCalls_;
};

TEST_F(KokoroAneManagerTest, EnglishTextToWav) {
  auto manager = english();
  const auto result = manager->synthesizeDetailed("Hello, water!", std::nullopt, 1.0f);
  EXPECT_EQ(result.phonemes, "hello, waTer!");
  EXPECT_EQ(result.normalizedText, "Hello, water!");
  // "hello, waTer!" has 13 symbols, plus two end tokens makes 15. At two frames each that is 30
  // frames, or 18000 samples, the count `soxi` must report below.
  EXPECT_EQ(result.encoderTokens, 15);
  EXPECT_EQ(result.samples.size(), 30u * 600u);
  EXPECT_EQ(manager->phonemes("water"), "waTer");
  EXPECT_EQ(manager->englishPhonemes("water"), "waTer");

  const auto wav = manager->synthesize("Hello, water!", std::nullopt, 1.0f);
  const auto file = dir_.path() / "out.wav";
  foundation::FileManager::writeFile(file, std::string(wav.begin(), wav.end()));
  EXPECT_EQ(soxi(file, "-r"), "24000");
  EXPECT_EQ(soxi(file, "-c"), "1");
  EXPECT_EQ(soxi(file, "-b"), "16");
  EXPECT_EQ(soxi(file, "-s"), "18000");

  // A custom entry takes precedence over the fallback's answer and applies to the next call on the
  // same manager.
  manager->setEnglishCustomLexicon({{"water", "wotr"}});
  EXPECT_EQ(manager->phonemes("Hello, water!"), "hello, wotr!");
  EXPECT_TRUE(manager->isAvailable());
  // Cleanup drops the loaded state, so a manager that was available before it reports false
  // afterwards.
  manager->cleanup();
  EXPECT_FALSE(manager->isAvailable());
}

// NaN samples must not break the file: "ab" is four tokens, so 4 x 2 x 600 = 4800 samples are
// still written. Bytes 44 and 45 are the first sample after the 44-byte header, and FF 7F in
// little-endian order is 32767, the largest 16-bit value.
TEST_F(KokoroAneManagerTest, NanAudioStillGivesTheWriterWav) {
  auto manager = english(StageScript{.audioScale = std::numeric_limits<float>::quiet_NaN()});
  const auto wav = manager->synthesizeFromPhonemes("ab", std::nullopt, 1.0f);
  const auto file = dir_.path() / "nan.wav";
  foundation::FileManager::writeFile(file, std::string(wav.begin(), wav.end()));
  EXPECT_EQ(soxi(file, "-s"), "4800");
  EXPECT_EQ(wav[44], 0xFF);
  EXPECT_EQ(wav[45], 0x7F);
}

// A piece holds at most 510 phonemes, 512 tokens with its ends. One more symbol makes a second
// piece of 1 + 2 = 3 tokens, while the reported phonemes stay one joined string.
TEST_F(KokoroAneManagerTest, PieceLimitsAndTheBlankPaddedSingleChunk) {
  auto manager = japanese();
  EXPECT_EQ(manager->synthesizeDetailed(std::string(510, 'a'), std::nullopt, 1.0f).encoderTokens,
            512);
  const auto two = manager->synthesizeDetailed(std::string(511, 'a'), std::nullopt, 1.0f);
  EXPECT_EQ(two.encoderTokens, 512 + 3);
  EXPECT_EQ(two.phonemes, std::string(511, 'a'));
  try {
    // Phonemes passed in directly are not split, so the length that gave two pieces above is
    // refused here.
    manager->synthesizeFromPhonemesDetailed(std::string(511, 'a'), std::nullopt, 1.0f);
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::phonemeSequenceTooLong);
  }
  // 505 phonemes with ten blanks before or after: the content fits, so the trimmed chunk is
  // synthesized and the whole string reported.
  for (const auto& text : {std::string(10, ' ') + std::string(505, 'b'),
                           std::string(505, 'b') + std::string(10, ' ')}) {
    const auto result = manager->synthesizeDetailed(text, std::nullopt, 1.0f);
    // The ten blanks are gone before encoding: 505 + 2 = 507 tokens, although the reported string
    // still has all 515 characters.
    EXPECT_EQ(result.encoderTokens, 507);
    EXPECT_EQ(result.phonemes, text);
    EXPECT_EQ(result.samples.size(), 507u * 2u * 600u);
  }
}

// Length in tokens is not the only limit. Each "a" lasts 400 frames here, so the ten tokens of
// "aaa, aaa" need 6 x 400 + 4 x 2 = 2408 frames, over the cap in one piece. Once a pause is set
// for the comma, the text can be cut there.
TEST_F(KokoroAneManagerTest, OverlongPiecesSplitAtTheirPause) {
  StageScript script;
  script.durationTable[1] = 400.0f;  // "a"
  auto manager = japanese(script);
  try {
    manager->synthesizeDetailed("aaa, aaa", std::nullopt, 1.0f);
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::acousticFramesExceedCap);
  }
  manager->setPunctuationPauses({{",", 100.0}});
  const auto result = manager->synthesizeDetailed("aaa, aaa", std::nullopt, 1.0f);
  EXPECT_EQ(result.phonemes, "aaa, aaa");
  // The first piece keeps its comma and blank, which share the pause: 100 ms at 40 frames a second
  // is 4 frames. That gives 1208 frames for it and 1204 for the second piece, each within the cap.
  EXPECT_EQ(result.acousticFrames, (2 + 1200 + 4 + 2) + (2 + 1200 + 2));
  EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(result.acousticFrames) * 600u);
  // Both pieces carry their own end tokens: "aaa, " has 5 + 2 ids and "aaa" has 3 + 2.
  EXPECT_EQ(result.inputIds.size(), 7u + 5u);
}

// The token is cancelled before either call. The 600 symbols would need two pieces and "ab" one,
// so a single piece must honour the token as well.
TEST_F(KokoroAneManagerTest, CancellationBetweenPieces) {
  auto manager = japanese();
  platform::CancellationToken token;
  token.cancel();
  EXPECT_THROW(manager->synthesizeDetailed(std::string(600, 'a'), std::nullopt, 1.0f, token),
               platform::CancellationError);
  EXPECT_THROW(manager->synthesizeDetailed("ab", std::nullopt, 1.0f, token),
               platform::CancellationError);
}

TEST_F(KokoroAneManagerTest, VoicesAndSharedStore) {
  // Construction and the default voice need no model files: the folder is still empty while this
  // table runs.
  const std::pair<KokoroAneVariant, const char*> defaults[] = {
      {KokoroAneVariant::english, "af_heart"},
      {KokoroAneVariant::mandarin, "zf_001"},
      {KokoroAneVariant::japanese, "jf_alpha"},
      {KokoroAneVariant::spanish, "ef_dora"},
      {KokoroAneVariant::french, "ff_siwis"}};
  for (const auto& [variant, voice] : defaults) {
    EXPECT_EQ(KokoroAneManager(options(variant)).defaultVoice(), voice);
  }
  auto manager = japanese();
  // Setting a voice does not check that it exists. Only "jf_alpha" was written, so the error comes
  // when synthesis needs the pack.
  manager->setDefaultVoice("jf_nezumi");
  try {
    manager->synthesizeDetailed("ab", std::nullopt, 1.0f);
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::voicePackMissing);
  }
  auto o = options(KokoroAneVariant::japanese);
  o.modelStore = manager->store();
  // A store passed in wins over the directory option: the second manager reports the first one's
  // folder, not "elsewhere".
  o.directory = dir_.path() / "elsewhere";
  const KokoroAneManager shared(std::move(o));
  EXPECT_EQ(shared.store()->directory(), dir_.path());
}

// Version 3 keeps its assets in a folder of its own, so models, vocabulary and voice are laid out
// by hand. The ids show the framing: 0 at both ends around 1 and 2 for "ab". Four tokens of two
// frames make 8 frames, or 4800 samples.
TEST_F(KokoroAneManagerTest, VersionThreeRunsThePipelinePerPiece) {
  const auto folder = KokoroAneV3Assets::assetDirectory(KokoroAneVariant::japanese, dir_.path());
  kokorotest::writeV3Models(folder);
  foundation::FileManager::writeFile(folder / "vocab.json", kokorotest::vocabJson());
  foundation::FileManager::createDirectory(folder / "voices");
  foundation::FileManager::writeFile(folder / "voices" / "jf_alpha.bin", kokorotest::voiceBytes());
  auto o = options(KokoroAneVariant::japanese);
  o.version = KokoroAneVersion::v3;
  o.computeUnits = KokoroAneComputeUnits::aneTailGpu();
  KokoroAneManager manager(std::move(o));
  const auto result = manager.synthesizeDetailed("ab", std::nullopt, 1.0f);
  EXPECT_TRUE(result.usedFastVocoder);
  EXPECT_EQ(result.inputIds, (std::vector<std::int32_t>{0, 1, 2, 0}));
  EXPECT_EQ(result.acousticFrames, 8);
  EXPECT_EQ(result.samples.size(), 4800u);
  EXPECT_EQ(result.phonemes, "ab");
}

// Minor releases 4 and 5 of system 26 warn, their neighbours don't. The same manager is
// initialized each time, and 5 logs the warning again after 4 already did.
TEST_F(KokoroAneManagerTest, SystemReleaseWarning) {
  auto manager = japanese();
  for (const auto& [minor, warns] : {std::pair{3, false}, {4, true}, {5, true}, {6, false}}) {
    host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{26, minor, 0});
    testing::internal::CaptureStderr();
    manager->initialize({"jf_alpha"});
    const auto logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged.find("known Apple BNNS bug") != std::string::npos, warns) << minor;
  }
  // The version override is static, so without this reset the last value would stay in force for
  // later tests in the process.
  host::HostInfo::setOperatingSystemVersion(std::nullopt);
}

// The fake grammar returns its normalized input, so the phonemes show what text normalization
// handed on. Anything that treats the text as a C string on the way would stop after "uno".
TEST_F(KokoroAneManagerTest, SpanishGrammarKeepsTextAfterANul) {
  auto o = options(KokoroAneVariant::spanish);
  o.frontEnds.spanish = [](const std::string& normalized, const KokoroAneLexicon&) {
    return normalized;
  };
  KokoroAneManager manager(std::move(o));
  // The explicit length 11 is needed: building the string from the bare literal would end at the
  // NUL.
  const std::string text("uno\0 2 tres", 11);
  const auto phonemes = manager.phonemes(text);
  const auto nul = phonemes.find('\0');
  ASSERT_NE(nul, std::string::npos);
  EXPECT_NE(phonemes.find("tres", nul), std::string::npos) << phonemes;
  EXPECT_GT(phonemes.size(), nul + 6);

  auto p = options(KokoroAneVariant::spanish);
  // A grammar result made of punctuation alone counts as no phonemes, and the error quotes the
  // caller's text rather than that result.
  p.frontEnds.spanish = [](const std::string&, const KokoroAneLexicon&) { return "?!"; };
  KokoroAneManager silent(std::move(p));
  try {
    silent.phonemes("¿?");
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.payload(), "G2P produced no phonemes for '¿?'.");
  }
  KokoroAneManager french(options(KokoroAneVariant::french));
  EXPECT_THROW(french.phonemes("bonjour"), KokoroAneError);  // no French lexicon on disk
}

// Sources map a phoneme position to the punctuation it came from, so they must move with the cut.
// Positions count scalars, not bytes.
TEST(KokoroAneManagerChunkTest, PiecesAreTrimmedAndSourcesRebased) {
  using Chunk = KokoroAneManager::Chunk;
  using Sources = KokoroAnePauses::SourceMap;
  EXPECT_TRUE(KokoroAneManager::chunkPhonemes("   ", std::nullopt).empty());
  EXPECT_EQ(KokoroAneManager::chunkPhonemes(" ab ", std::nullopt),
            (std::vector<Chunk>{{"ab", std::nullopt}}));
  // 300 + ", " + 300 scalars: cut after the blank that follows the comma.
  const std::string text = std::string(300, 'a') + ", " + std::string(299, 'b') + "\u0259";
  // Position 601 is the final ə: 300 + 2 + 299. The second piece starts at 302, after the comma
  // and the dropped blank, so that entry becomes 601 - 302 = 299; the entries of the first piece
  // keep their positions.
  const Sources sources = {{300, "\uFF0C"}, {601, "\u3002"}, {5, "x"}};
  const auto chunks = KokoroAneManager::chunkPhonemes(text, sources);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].phonemes, std::string(300, 'a') + ",");
  EXPECT_EQ(chunks[0].sources, (Sources{{5, "x"}, {300, "\uFF0C"}}));
  EXPECT_EQ(chunks[1].phonemes, std::string(299, 'b') + "\u0259");
  EXPECT_EQ(chunks[1].sources, (Sources{{299, "\u3002"}}));
}

TEST_F(KokoroAneManagerTest, MandarinSourcesReachThePauses) {
  kokorotest::StageScript script;
  kokorotest::writeRepository(dir_.path() / "kokoro-82m-coreml" / "ANE-zh", script, {"zf_001"},
                              true);
  auto o = options(KokoroAneVariant::mandarin);
  // This check picks the route: text it accepts goes to the Mandarin front end, and "ab", which it
  // rejects, is used as phonemes.
  o.frontEnds.looksLikeHanzi = [](std::string_view text) {
    return text.find("\u4F60") != std::string_view::npos;
  };
  o.frontEnds.mandarin = [](const std::string&) {
    // Index 2 is the plain comma in "ni, hao". The pause below is set for the full-width comma, so
    // this entry is what ties the two together.
    return KokoroAneLanguageFrontEnds::MandarinPhonemes{"ni, hao", {{2, "\uFF0C"}}};
  };
  KokoroAneManager manager(std::move(o));
  EXPECT_EQ(manager.phonemes("ab"), "ab");  // no Han character: taken as phonemes
  // 250 ms at 40 frames a second is 10 frames. The blank keeps its 2 and the comma gets the other
  // 8, the fourth value below, after the end token, "n" and "i".
  manager.setPunctuationPauses({{"\uFF0C", 250.0}});
  const auto result = manager.synthesizeDetailed("\u4F60\u597D\uFF0C", std::nullopt, 1.0f);
  EXPECT_EQ(result.phonemes, "ni, hao");
  // Comma (mapped to the full-width source) and blank: 10 frames, the rest on the comma.
  EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{2, 2, 2, 8, 2, 2, 2, 2, 2}));
}

}  // namespace
}  // namespace drovan
