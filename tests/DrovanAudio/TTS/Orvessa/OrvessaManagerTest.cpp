/*
 * Checks how OrvessaManager turns text or phonemes into samples, from sentence splitting and
 * chunking through phonemizing by dialect to the joined audio of several chunks. The fixture fills
 * a temporary models folder with tiny scripted models whose samples can be worked out by hand, and
 * with two lexicons that spell one word differently. A test builds a manager, calls initialize and
 * then speaks. What happened is read from the samples and from three shared records: the hub's
 * requests, the captured log and the words handed to the fallback callback.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "../G2P/G2PTestEnvironment.h"
#include "OrvessaTestModels.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "TTS/Kokoro/KokoroAneResourceDownloader.h"
#include "TTS/Orvessa/OrvessaError.h"
#include "TTS/Orvessa/OrvessaManager.h"
#include "TTS/Orvessa/OrvessaSynthesis.h"
#include "TTS/Shared/KokoroAneError.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace orvessa_manager_test {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using foundation::FileManager;
using Kind = OrvessaError::Kind;

// Returns a copy of the caught error so that a test can check its case and text. When nothing is
// thrown, the failure is recorded and a substitute returned, so the test runs on but cannot pass.
// An exception of another type is not caught here.
OrvessaError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const OrvessaError& error) {
    return error;
  }
  ADD_FAILURE() << "no OrvessaError";
  return OrvessaError::notInitialized();
}

// A sentence end splits only when white space follows it, so "3.5" and "Wow!Great" stay whole.
// Abbreviations get no special treatment: "Dr. Smith" becomes two pieces. Pieces come back
// trimmed, and blank lines between them add no empty entries.
TEST(OrvessaSentencesTest, SplitsAfterSentenceEndsAndLineBreaks) {
  const struct {
    const char* text;
    std::vector<std::string> sentences;
  } cases[] = {
      {"Hello there. How are you?", {"Hello there.", "How are you?"}},
      {"It costs 3.5 dollars.", {"It costs 3.5 dollars."}},
      {"Wow!Great", {"Wow!Great"}},
      {"one\ntwo", {"one", "two"}},
      {"Wait\u2026 what", {"Wait\u2026", "what"}},
      {"Dr. Smith", {"Dr.", "Smith"}},
      {"  a.  \n\n  b \r\n", {"a.", "b"}},
      {"line\u2028next\u0085last", {"line", "next", "last"}},
      {"\t \n ", {}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OrvessaManager::splitSentences(c.text), c.sentences) << c.text;
}

TEST(OrvessaSentencesTest, ChunksCountScalars) {
  EXPECT_TRUE(OrvessaManager::chunkPhonemes("").empty());
  std::string plain;
  // Fifty-one words with their spaces make exactly 510 scalars, so the first chunk has to end at
  // the 51st word. Its last character is a letter because the space at the cut is dropped.
  for (int i = 0; i < 60; ++i) plain += "aaaaaaaaa ";  // 600 scalars
  const auto chunks = OrvessaManager::chunkPhonemes(plain);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_LE(chunks[0].size(), 510u);
  EXPECT_EQ(chunks[0].back(), 'a');
  // 300 letters with a combining acute: 600 scalars, though only 300 characters.
  std::string marked;
  for (int i = 0; i < 300; ++i) marked += "a\u0301";
  const auto markedChunks = OrvessaManager::chunkPhonemes(marked);
  ASSERT_EQ(markedChunks.size(), 2u);
  // Without a space to cut at, the chunk ends at the limit itself. Each letter with its accent is
  // two scalars in three bytes, so 510 scalars are 255 pairs, or 510 * 3 / 2 = 765 bytes.
  EXPECT_EQ(markedChunks[0], marked.substr(0, 510 * 3 / 2));
}

// Each test gets its own models folder, hub and log capture. The callback given to the manager
// writes into g2pCalls through the fixture, so a manager must not outlive the test that made it.
class OrvessaManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto kokoro = dir.path() / "kokoro";
    fs::create_directories(kokoro);
    // Placeholder files are enough here, since the callback passed to the manager answers in place
    // of the real phonemizer models. They have to exist, or the front end would ask the hub for
    // them.
    for (const auto& name : ModelNames::G2P::requiredModels())
      FileManager::writeFile(kokoro / name, "placeholder");
    // The two spellings of "hello" differ, so the phonemes alone tell which lexicon answered.
    writeLexicon("us_lexicon_cache.json", "ab");
    writeLexicon("gb_lexicon_cache.json", "ba");
    // These two folders match the pairs that manager() asks for: version 1.2 with int8, and
    // version 1.0 with fp32. The 1.0 models are written without a voice input.
    orvessa_test::writeModelFolder(dir.path() / "orvessa-8m-coreml/v1.2/int8");
    orvessa_test::writeModelFolder(dir.path() / "orvessa-8m-coreml/fp32", {.voice = false});
  }
  // Turns each character into one JSON string, so "ab" gives {"lower": {"hello": ["a", "b"]},
  // "caseSensitive": {"Hello": ["a", "b"]}}. Characters are not escaped, so a quote or a backslash
  // would break the file.
  void writeLexicon(const char* name, const std::string& hello) {
    std::string tokens;
    for (char c : hello) tokens += std::string(tokens.empty() ? "" : ", ") + "\"" + c + "\"";
    FileManager::writeFile(dir.path() / "kokoro" / name, R"({"lower": {"hello": [)" + tokens +
                                                             R"(]}, "caseSensitive": {"Hello": [)" +
                                                             tokens + "]}}");
  }
  // The variant follows from the version because SetUp writes just one folder for each. The
  // callback stands in for the model that handles words the lexicon lacks: it logs the word, gives
  // "water" a flap and a glottal stop to exercise the symbol mapping, and answers "b" for other
  // words.
  std::unique_ptr<OrvessaManager> manager(OrvessaVersion version = OrvessaVersion::v12) {
    const auto variant =
        version == OrvessaVersion::v12 ? OrvessaVariant::int8 : OrvessaVariant::fp32;
    return std::make_unique<OrvessaManager>(
        version, variant, dir.path(), MLComputeUnits::cpuOnly,
        [this](const std::string& key) -> std::optional<std::vector<std::string>> {
          g2pCalls.push_back(key);
          if (key == "water") return std::vector<std::string>{"a", "\u027E", "\u0294"};
          return std::vector<std::string>{"b"};
        });
  }
  // Keeps the records of one category at warning level, in log order. The capture lives as long as
  // the fixture, so counts add up over the whole test and do not restart with a new call.
  std::vector<std::string> warnings(std::string_view category = OrvessaManager::logCategory) const {
    std::vector<std::string> out;
    for (const auto& record : capture.records())
      if (record.category == category &&
          record.type == AppLogger::logType(AppLogger::Level::warning))
        out.push_back(record.message);
    return out;
  }

  foundation::TemporaryDirectory dir{"orvessa-manager-"};
  testsupport::LoopbackHub hub;  // serves nothing: every needed file is local
  oslog::LogCapture capture;
  std::vector<std::string> g2pCalls;
};

TEST_F(OrvessaManagerTest, LifecycleAndReadiness) {
  auto orvessa = manager();
  EXPECT_EQ(orvessa->sampleRate(), 24000);
  EXPECT_EQ(orvessa->voices().size(), 4u);
  EXPECT_FALSE(orvessa->isAvailable());
  // Blank text is among these calls on purpose: readiness is checked before the input, so it
  // reports notInitialized here and inputProcessingFailed once the manager is initialized.
  for (auto action : std::vector<std::function<void()>>{
           [&] { orvessa->synthesizePhonemes("ab"); }, [&] { orvessa->synthesize("Hello."); },
           [&] { orvessa->synthesize("  "); }, [&] { orvessa->phonemes("Hello"); }})
    EXPECT_EQ(errorOf(action).errorCase(), Kind::notInitialized);

  orvessa->initialize();
  EXPECT_TRUE(orvessa->isAvailable());
  const auto empty = errorOf([&] { orvessa->synthesize(" \n\t"); });
  EXPECT_EQ(empty.errorCase(), Kind::inputProcessingFailed);
  EXPECT_EQ(empty.message(), "no speakable phonemes in input");
  // None of these three letters is known to the test vocabulary, so nothing is left to speak and
  // the call fails as it does for blank text.
  EXPECT_EQ(errorOf([&] { orvessa->synthesizePhonemes("xyz"); }).message(),
            "no speakable phonemes in input");

  orvessa->cleanup();
  EXPECT_FALSE(orvessa->isAvailable());
  EXPECT_EQ(errorOf([&] { orvessa->synthesize("Hello."); }).errorCase(), Kind::notInitialized);
  // The count covers everything since the fixture was built, so the calls refused before
  // initialize and after cleanup log one warning between them. Its parentheses carry the text of
  // the notInitialized error that kept the lexicon from loading.
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0],
            "American English lexicon unavailable (Orvessa backend is not initialized; call "
            "initialize() first.); using BART G2P only");
  // Cleanup is not final: a second initialize brings the manager back, and the hub has still seen
  // no request because every file was found on disk.
  orvessa->initialize();
  EXPECT_TRUE(orvessa->isAvailable());
  EXPECT_FALSE(orvessa->synthesize("Hello.").empty());
  EXPECT_TRUE(hub.server.requests().empty());
}

TEST_F(OrvessaManagerTest, DialectsPickLexiconAndFallbackForm) {
  auto orvessa = manager();
  orvessa->initialize();
  // American: lexicon "ab", the model's pieces as they are, flap → T, glottal stop → t.
  EXPECT_EQ(orvessa->phonemes("Hello water.", OrvessaVoice::amPuck), "ab aTt.");
  // British: lexicon "ba", the pieces joined and remapped to British symbols.
  EXPECT_EQ(orvessa->phonemes("Hello water.", OrvessaVoice::bmFable), "ba att.");
  // The lexicons answer "Hello" in both dialects, so only "water" reaches the callback. It gets
  // there twice, which shows that the American result is not reused for the British call.
  EXPECT_EQ(g2pCalls, (std::vector<std::string>{"water", "water"}));

  // Version 1.0 speaks only af_heart but phonemizes for any dialect.
  auto older = manager(OrvessaVersion::v10);
  older->initialize();
  for (auto voice : {OrvessaVoice::bfIsabella, OrvessaVoice::amPuck, OrvessaVoice::bmFable}) {
    const auto error = errorOf([&] { older->synthesizePhonemes("ab", voice); });
    EXPECT_EQ(error.errorCase(), Kind::unsupportedVoice);
    EXPECT_EQ(error.detail(), "1.0");
  }
  EXPECT_EQ(older->phonemes("Hello", OrvessaVoice::bfIsabella), "ba");
  // With no voice named, version 1.0 speaks, and does so on models that declare no voice input.
  EXPECT_FALSE(older->synthesize("Hello water.").empty());
}

TEST_F(OrvessaManagerTest, ChunksTakeSuccessiveSeedsAndSpeakersReachTheModels) {
  auto orvessa = manager();
  orvessa->initialize();
  const auto once = orvessa->synthesizePhonemes("ab", OrvessaVoice::afHeart, 1.0f, 5);
  EXPECT_EQ(orvessa->synthesizePhonemes("ab", OrvessaVoice::afHeart, 1.0f, 5), once);
  // Tokens 0 4 5 0 at speaker 0: durations 0, 2, 2.5, 0 → 1 + 2 + 2 + 1 frames.
  ASSERT_EQ(once.size(), 6u * 600u);
  // The first sample belongs to token 0 and speaker 0, so the acoustic model adds nothing and the
  // noise shows through. Asking the generator for one value is enough, as the start of a stream
  // does not depend on its length.
  EXPECT_NEAR(once[0], OrvessaSynthesis::gaussianNoise(1, 5)[0], 1e-4f);
  // Speaker 2 adds two frames to every duration (2, 4, 4.5 → 4, 2) and 2000 to every sample.
  const auto puck = orvessa->synthesizePhonemes("ab", OrvessaVoice::amPuck, 1.0f, 5);
  // Durations 2, 4, 4.5 and 2 round to 2 + 4 + 4 + 2 = 12 frames, the 4.5 going to the even
  // neighbour.
  ASSERT_EQ(puck.size(), 12u * 600u);
  EXPECT_NEAR(puck[0], OrvessaSynthesis::gaussianNoise(1, 5)[0] + 2000.0f, 1e-3f);

  // The first chunk knows no phoneme and is skipped, yet the second is spoken with seed + 1.
  const auto phonemes = std::string(509, 'x') + " aaaaa";
  ASSERT_EQ(OrvessaManager::chunkPhonemes(phonemes).size(), 2u);
  EXPECT_EQ(orvessa->synthesizePhonemes(phonemes, OrvessaVoice::afHeart, 1.0f, 41),
            orvessa->synthesizePhonemes("aaaaa", OrvessaVoice::afHeart, 1.0f, 42));
  // Seeds wrap at 2^64.
  const auto wrapped = std::string(509, 'x') + " ab";
  EXPECT_EQ(orvessa->synthesizePhonemes(wrapped, OrvessaVoice::afHeart, 1.0f, ~0ull),
            orvessa->synthesizePhonemes("ab", OrvessaVoice::afHeart, 1.0f, 0));
  // Two sentences are two chunks: the second begins after the first one's frames.
  const auto text = orvessa->synthesize("Hello. Hello.", OrvessaVoice::afHeart, 1.0f, 3);
  // The lexicon spells "Hello" as "ab", so each sentence is "ab." to the models. Seeds 3 and 4
  // rebuild the two chunks, and exact equality proves that they are joined without a pause or a
  // blend.
  const auto first = orvessa->synthesizePhonemes("ab.", OrvessaVoice::afHeart, 1.0f, 3);
  const auto second = orvessa->synthesizePhonemes("ab.", OrvessaVoice::afHeart, 1.0f, 4);
  auto joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(text, joined);
}

TEST_F(OrvessaManagerTest, ACancelledTaskStopsBeforeTheNextChunk) {
  auto orvessa = manager();
  orvessa->initialize();
  platform::CancellationToken token;
  token.cancel();
  // The scope opens after initialize, so the cancellation can only meet the synthesis call. The
  // token is cancelled already, so not even the first chunk is spoken.
  dispatch::CurrentTaskScope scope(token);
  EXPECT_THROW(orvessa->synthesizePhonemes("ab"), platform::CancellationError);
}

TEST_F(OrvessaManagerTest, AnUnreadableLexiconFallsBackToTheModelEachTime) {
  // Written before the manager exists, so initialize meets the broken file and still succeeds.
  FileManager::writeFile(dir.path() / "kokoro" / "gb_lexicon_cache.json", "{not json");
  auto orvessa = manager();
  orvessa->initialize();
  EXPECT_EQ(orvessa->phonemes("water", OrvessaVoice::bfIsabella), "att");
  EXPECT_FALSE(orvessa->synthesize("water", OrvessaVoice::bfIsabella).empty());
  const auto lines = warnings();
  // One warning for each of the two British calls: a failed lexicon is tried again rather than
  // remembered as missing. The American call further down uses its own intact file and adds none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("British English lexicon unavailable (", 0), 0u) << lines[0];
  EXPECT_EQ(orvessa->phonemes("Hello", OrvessaVoice::afHeart), "ab");
  EXPECT_EQ(warnings().size(), 2u);
}

// The front end's files are the shared ones of the models folder's "kokoro" folder, fetched
// from the Kokoro repository when missing; an optional one that cannot be had is a warning
// under Kokoro's downloader's category, as Kokoro's own fetch of it is, and the model answers
// alone.
TEST_F(OrvessaManagerTest, MissingLexiconsAreFetchedIntoTheSharedFolderOrSkippedWithAWarning) {
  const auto kokoro = dir.path() / "kokoro";
  const std::string resolve = "/DrovanInference/kokoro-82m-coreml/resolve/main/";
  fs::remove(kokoro / "us_lexicon_cache.json");
  fs::remove(kokoro / "gb_lexicon_cache.json");
  // The caseSensitive table is left empty, so "Hello" can be answered only through its lower-case
  // entry.
  const std::string american = R"({"lower": {"hello": ["a", "b"]}, "caseSensitive": {}})";
  hub.server.route(resolve + "us_lexicon_cache.json",
                   testsupport::ScriptedResponse::file(american));
  hub.server.route(resolve + "gb_lexicon_cache.json",
                   testsupport::ScriptedResponse::withStatus(404));
  auto orvessa = manager();
  orvessa->initialize();
  EXPECT_EQ(FileManager::readFile(kokoro / "us_lexicon_cache.json"), american);
  EXPECT_EQ(orvessa->phonemes("Hello", OrvessaVoice::amPuck), "ab");
  // Without a British lexicon the word goes to the callback, whose answer for anything but "water"
  // is "b".
  EXPECT_EQ(orvessa->phonemes("Hello", OrvessaVoice::bmFable), "b");
  EXPECT_EQ(warnings(KokoroAneResourceDownloader::logCategory),
            (std::vector<std::string>{
                "English lexicon cache unavailable (Unexpected response (status 404) "
                "while downloading gb_lexicon_cache.json) \u2014 falling back to BART "
                "G2P only"}));
  // A lexicon that cannot be fetched is reported by the downloader alone. The manager's own
  // category stays silent, unlike for a file that is present but unreadable.
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(fs::exists(kokoro / "gb_lexicon_cache.json"));
  EXPECT_EQ(hub.server.requests(resolve + "us_lexicon_cache.json").size(), 1u);
}

// The phonemizer's refusal reaches the caller as Kokoro's phonemizer reports it.
TEST_F(OrvessaManagerTest, ThePhonemizersRefusalPassesThrough) {
  auto orvessa = manager();
  orvessa->initialize();
  // A plain try block is needed because errorOf catches only OrvessaError, while this refusal
  // arrives as an unwrapped KokoroAneError.
  try {
    orvessa->phonemes("#");
    ADD_FAILURE();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::inputProcessingFailed);
    EXPECT_EQ(error.description(),
              "KokoroAne input processing failed: produced no phonemes for input '#'");
  }
}

}  // namespace orvessa_manager_test
}  // namespace drovan
