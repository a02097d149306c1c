/*
 * Drives SenseVoice from samples to text, tags and scores with an encoder whose logits are fixed,
 * then tests the tag, decoding and scoring helpers on their own. makeManager writes a
 * preprocessor, an encoder and a vocabulary to a temporary folder and loads them. The logits
 * ignore the audio's content, so only its length matters: it sets how many logit rows count as
 * valid. The first four rows carry the tags and the later ones spell the text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ASR/SenseVoice/SenseVoiceManager.h"
#include "ASR/Types/ASRError.h"
#include "RecognizerTestModels.h"
#include "audio/TestAudio.h"

using namespace drovan;
using namespace recognizer_test;

namespace {

// The keys are the token ids. Piece 10 has no word mark, so it attaches to piece 9 and the two
// read world.
const char* kVocab =
    R"({"0":"<blank>","1":"<|en|>","2":"<|zh|>","3":"<|HAPPY|>","4":"<|SAD|>","5":"<|Speech|>",)"
    R"("6":"<|BGM|>","7":"<|withitn|>","8":"\u2581hello","9":"\u2581wor","10":"ld"})";
constexpr int kVocabSize = 11;

// Frames 0-3 answer the queries; frames 10 and 11 lie beyond the valid frames of 6 speech
// frames and must not reach the text.
const std::vector<int> kFrameIds = {1, 3, 5, 7, 8, 0, 8, 9, 10, 10, 8, 8};

std::vector<float> scriptedLogits() {
  auto logits = oneHotLogits(kFrameIds, kVocabSize);
  // These values replace the 5 that the one-hot rows gave the winning id, which makes the
  // probabilities easy to work out: en gets e^2 / (e^2 + e^1), about 0.73, and HAPPY gets e^3 /
  // (e^3 + e^1), about 0.88.
  logits[0 * kVocabSize + 1] = 2;  // en against zh
  logits[0 * kVocabSize + 2] = 1;
  logits[1 * kVocabSize + 3] = 3;  // HAPPY against SAD
  logits[1 * kVocabSize + 4] = 1;
  // With both at 4 the pick for this row must settle on the lower id, 5, since the expected tags
  // hold Speech and not BGM.
  logits[2 * kVocabSize + 5] = 4;  // Speech and BGM tie
  logits[2 * kVocabSize + 6] = 4;
  return logits;
}

void writeEncoder(const fs::path& folder, DataType type, std::optional<mlmodel::Flexible> speech) {
  MilWriter w;
  auto s = w.input("speech", DataType::float32, {1, 8, 560}, speech);
  auto lengths = w.input("speech_lengths", DataType::int32, {1});
  w.input("language", DataType::int32, {1});
  w.input("textnorm", DataType::int32, {1});
  // The row count is fixed at 12 whatever the input length, so the manager has to limit the rows
  // by the valid frames.
  w.output("ctc_logits", constantLogits(w, lengths, scriptedLogits(), 12, kVocabSize, type));
  // Gives the speech input a reader, as the constant logits do not depend on it.
  w.output("echo", w.op("relu", {{"x", s}}));
  w.write(folder);
}

SenseVoiceManager makeManager(
    const TempDir& dir, DataType type,
    std::optional<mlmodel::Flexible> speech = mlmodel::Flexible::enumeratedShapes({{1, 8, 560},
                                                                                   {1, 16, 560}})) {
  writePreprocessor(dir.path() / "SenseVoicePreprocessor.mlmodelc");
  writeEncoder(dir.path() / "SenseVoiceSmall.mlmodelc", type, speech);
  writeText(dir.path() / "vocab.json", kVocab);
  // The precision only picks the file name without a suffix; the type argument decides the tensor
  // type inside.
  return SenseVoiceManager(SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16),
                           SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm);
}

}  // namespace

TEST(SenseVoiceManagerTest, TranscribesScriptedLogitsWithTagsInBothPrecisions) {
  for (DataType type : {DataType::float32, DataType::float16}) {
    SCOPED_TRACE(mlmodel::milTypeName(type));
    TempDir dir;
    SenseVoiceManager manager = makeManager(dir, type);
    EXPECT_EQ(manager.encoderFrameCounts(), (std::vector<int>{8, 16}));

    // Six speech frames and four query frames make ten valid rows. Rows 4 to 9 hold 8, 0, 8, 9,
    // 10, 10: the blank keeps the two hellos apart, and the repeated 10 gives a single ld. The
    // 20-frame call further down makes rows 10 and 11 valid too, and their two 8s add one more
    // hello.
    const std::vector<float> audio(6 * 560, 0.01f);  // six feature frames
    SenseVoiceTranscription t = manager.transcribeDetailed(audio);
    EXPECT_EQ(t.text, "hello hello world");
    EXPECT_EQ(t.tags, (std::vector<std::string>{"en", "HAPPY", "Speech", "withitn"}));
    EXPECT_EQ(t.language, "en");

    ASSERT_EQ(t.scores.language.size(), 2u);  // "withitn" is no language
    EXPECT_EQ(t.scores.language[0].tag, "en");
    EXPECT_NEAR(t.scores.language[0].probability, std::exp(2.f) / (std::exp(2.f) + std::exp(1.f)),
                1e-5);
    ASSERT_TRUE(t.emotion());
    EXPECT_EQ(t.emotion()->tag, "HAPPY");
    EXPECT_NEAR(t.emotion()->probability, std::exp(3.f) / (std::exp(3.f) + std::exp(1.f)), 1e-5);
    ASSERT_EQ(t.scores.event.size(), 2u);
    EXPECT_EQ(t.event()->tag, "Speech");  // equal scores keep list order
    EXPECT_FLOAT_EQ(t.scores.event[1].probability, 0.5f);

    // 20 frames exceed the largest input (16): cut, so the whole script fits in 20 frames.
    EXPECT_EQ(manager.transcribe(std::vector<float>(20 * 560, 0.0f)), "hello hello world hello");
  }
}

TEST(SenseVoiceManagerTest, TranscribesAFileAtAnotherRate) {
  TempDir dir;
  SenseVoiceManager manager = makeManager(dir, DataType::float32);
  // Six frames of 16 kHz audio recorded at 48 kHz.
  test_support::audio::writeWavFloat(dir.path() / "a.wav", std::vector<float>(3 * 6 * 560, 0.01f),
                                     48000);
  // Converted to 16 kHz, the 10080 samples become 3360, which is six frames. Without the
  // conversion they would count as 18 frames and a third hello would follow.
  EXPECT_EQ(manager.transcribe(dir.path() / "a.wav"), "hello hello world");
  EXPECT_THROW(manager.transcribe(dir.path() / "missing.wav"), platform::Error);
}

TEST(SenseVoiceManagerTest, EncoderLengthsComeFromTheSpeechInput) {
  TempDir a, b;
  // A range names no particular sizes, so the standard bucket list applies, and it ends at 1800
  // although the range goes to 3000. A fixed shape, as in the next check, offers just its own
  // length.
  EXPECT_EQ(
      makeManager(a, DataType::float32, mlmodel::Flexible::range({{1, 1}, {1, 3000}, {560, 560}}))
          .encoderFrameCounts(),
      (std::vector<int>{128, 256, 512, 1024, 1800}));
  EXPECT_EQ(makeManager(b, DataType::float32, std::nullopt).encoderFrameCounts(),
            (std::vector<int>{8}));
}

TEST(SenseVoiceManagerTest, MissingOutputsAreNamed) {
  TempDir dir;
  // Called for the files it writes; the returned manager is dropped. The preprocessor is replaced
  // before a second manager loads the folder.
  makeManager(dir, DataType::float32);
  MilWriter w;
  auto x =
      w.input("waveform", DataType::float32, {1, 560}, mlmodel::Flexible::range({{1, 1}, {1, -1}}));
  w.output("other", w.op("relu", {{"x", x}}));
  w.write(dir.path() / "SenseVoicePreprocessor.mlmodelc");
  SenseVoiceManager manager(SenseVoiceModels::load(dir.path(), SenseVoiceEncoderPrecision::fp16), 0,
                            15);
  // Loading stays outside the try: a preprocessor without the expected output still loads, and the
  // error appears only once it is run.
  try {
    manager.transcribe(std::vector<float>(560, 0.0f));
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(),
              "ASR processing failed: SenseVoice preprocessor produced no `features`");
  }
}

TEST(SenseVoiceTagsTest, TextTagsAndLanguage) {
  struct Case {
    std::string raw, text;
    std::vector<std::string> tags;
    std::optional<std::string> language;
  };
  // The language is the first tag that names a known language, wherever it stands; if there is
  // none, the first tag is taken, and text without tags has no language. A tag in mid-text is cut
  // out without leaving a space.
  const Case cases[] = {
      {"<|en|><|HAPPY|><|Speech|> hello world", "hello world", {"en", "HAPPY", "Speech"}, "en"},
      {"<|Speech|><|ko|>x", "x", {"Speech", "ko"}, "ko"},
      {"<|Speech|><|HAPPY|>\thi ", "hi", {"Speech", "HAPPY"}, "Speech"},
      {"plain text", "plain text", {}, std::nullopt},
      {"a<||>b", "ab", {""}, ""},
      // Ideographic, no-break and narrow no-break spaces are separators too; line breaks stay.
      {"<|zh|>\u3000\u4F60\u597D\u00A0\u202F", "\u4F60\u597D", {"zh"}, "zh"},
      {"<|ja|>\u2009\u3053\u3093\u3000\u306B\n\u3000", "\u3053\u3093\u3000\u306B\n", {"ja"}, "ja"},
  };
  for (const auto& c : cases) {
    auto t = SenseVoiceManager::splitTags(c.raw);
    EXPECT_EQ(t.text, c.text) << c.raw;
    EXPECT_EQ(t.tags, c.tags) << c.raw;
    EXPECT_EQ(t.language, c.language) << c.raw;
  }
  // Decoded pieces: the same trim on the joined text (Paraformer's text comes this way too).
  const SortedVocabulary vocabulary{
      {0, "\u3000"}, {1, "\u4F60\u597D"}, {2, "\u2581"}, {3, "\u00A0"}};
  EXPECT_EQ(SenseVoiceManager::decodeTokenIds({0, 2, 1, 3, 0}, vocabulary), "\u4F60\u597D");
  // Equal neighbours are merged before blanks are dropped. The other order would turn 5, 5, 0, 5
  // into a single 5 and lose a real repetition.
  EXPECT_EQ(SenseVoiceManager::collapse({5, 5, 0, 5}), (std::vector<int>{5, 5}));
  EXPECT_EQ(SenseVoiceManager::collapse({5, 5, 5, 0, 0}), (std::vector<int>{5}));
}

TEST(SenseVoiceTagsTest, CandidatesAndScores) {
  SortedVocabulary vocab{{3, "<|ja|>"},    {1, "<|en|>"}, {2, "<|SAD|>"}, {4, "<|HAPPY|>"},
                         {5, "<|woitn|>"}, {6, "<||>"},   {7, "word"},    {8, "<|Cough|>"}};
  // Ids 5, 6 and 7 end up in none of the three groups.
  auto c = SenseVoiceTagScoring::candidates(vocab);
  using C = SenseVoiceTagScoring::Candidate;
  EXPECT_EQ(c.language, (std::vector<C>{{1, "en"}, {3, "ja"}}));
  EXPECT_EQ(c.emotion, (std::vector<C>{{4, "HAPPY"}, {2, "SAD"}}));  // list order, not id order
  EXPECT_EQ(c.event, (std::vector<C>{{8, "Cough"}}));
  EXPECT_TRUE(SenseVoiceTagScoring::candidates({{0, "a"}, {1, "b"}}).language.empty());

  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The three candidates hold inf, -inf and nan, so no finite score is left and the result is
  // empty instead of a list of NaN probabilities.
  EXPECT_TRUE(
      SenseVoiceTagScoring::scores({0, inf, -inf, nan}, {{1, "a"}, {2, "b"}, {3, "c"}}).empty());
  // Out-of-range and non-finite candidates are left out; the rest share the probability.
  auto s = SenseVoiceTagScoring::scores({0, 1, nan, 1},
                                        {{9, "x"}, {-1, "y"}, {2, "n"}, {1, "a"}, {3, "b"}});
  // There are four logits, so ids 9 and -1 are out of range, and id 2 is nan. The remaining a and
  // b both score 1, get half each and keep their order.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].tag, "a");
  EXPECT_FLOAT_EQ(s[0].probability, 0.5f);
  // Large logits do not overflow.
  auto big = SenseVoiceTagScoring::scores({1000, 999}, {{1, "b"}, {0, "a"}});
  // e^1000 is infinite in a float, so the scores have to be taken relative to the largest one: 1 /
  // (1 + e^-1), about 0.73. The result is sorted by probability, which puts a first although it
  // was listed second.
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[0].tag, "a");
  EXPECT_NEAR(big[0].probability, 1 / (1 + std::exp(-1.f)), 1e-5);
}
