/*
 * Tests the Cohere transcription pipeline, from its separate steps up to whole runs on tiny models
 * written to disk. The step tests use inputs small enough to work out by hand: penalties, token
 * choice, budgets, masks, token joining and text output. The run tests load a model whose decoder
 * follows a fixed chain of tokens, transcribe audio and compare tokens, text and log records
 * across decoder exports and element types. The load tests cover compute units and the models or
 * encoder inputs that are refused. Many messages are compared word for word, so rewording one
 * breaks a test here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ASR/Cohere/CohereAsrError.h"
#include "ASR/Cohere/CoherePipeline.h"
#include "Shared/ML/FeatureArrays.h"
#include "asrmodels/TinyCohereModels.h"
#include "audio/TestAudio.h"
#include "coreml/Float16.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using test_support::asrmodels::CohereDecoderExport;
using test_support::asrmodels::CohereModelOptions;
using test_support::audio::TempDir;
using Language = CohereAsrConfig::Language;

// ---- Configuration and errors ----

TEST(CohereConfigTest, LanguagesPromptsAndErrors) {
  EXPECT_EQ(CohereAsrConfig::language("ko"), Language::korean);
  // The language's id, 110, stands twice in the ten-token prompt. The closing 13 matters to the
  // tiny models below, whose token chain starts from it.
  EXPECT_EQ(CohereAsrConfig::promptSequence(Language::korean),
            (std::vector<int>{13764, 7, 4, 16, 110, 110, 5, 9, 11, 13}));
  EXPECT_EQ(CohereAsrConfig::info(Language::arabic).englishName, "Arabic");
  // The lookup is exact: neither upper case nor a region suffix is folded to "en".
  for (const char* text : {"EN", "", "en-US"}) EXPECT_FALSE(CohereAsrConfig::language(text));
  for (const auto& entry : CohereAsrConfig::languages) {
    EXPECT_EQ(CohereAsrConfig::language(entry.rawValue), entry.language);
  }
  // 560000 samples are 35 s at 16 kHz, so a hop of 30 s leaves 5 s, or 80000 samples, shared by
  // neighbouring windows.
  EXPECT_EQ(CohereAsrConfig::chunkHopSeconds(), 30.0f);
  EXPECT_EQ(CohereAsrConfig::maxSamples, 560000);

  struct Case {
    CohereAsrError error;
    std::string description;
  };
  for (const auto& c :
       std::vector<Case>{{CohereAsrError::invalidInput("Audio too short to extract mel features"),
                          "Invalid input: Audio too short to extract mel features"},
                         {CohereAsrError::modelNotFound("x"), "Model not found: x"},
                         {CohereAsrError::encodingFailed("x"), "Encoding failed: x"},
                         {CohereAsrError::decodingFailed("x"), "Decoding failed: x"},
                         {CohereAsrError::generationFailed("x"), "Generation failed: x"}}) {
    EXPECT_EQ(c.error.description(), c.description);
  }
}

// ---- Building blocks ----

TEST(CoherePipelineStepsTest, PenaltyAndNgramBan) {
  struct Case {
    const char* what;
    std::vector<int> history;
    float penalty;
    int ngram;
    std::vector<float> scores;
  };
  // A ban writes this finite number rather than minus infinity, so the expected scores can be
  // compared exactly.
  const float banned = -1.0e9f;
  // Scores start as {2, -2, 4, 1, 3, 5, 6, 7}.
  const std::vector<Case> cases = {
      {"penalty 1 leaves scores", {0, 1}, 1.0f, 0, {2, -2, 4, 1, 3, 5, 6, 7}},
      {"penalty 2 halves positive, doubles negative, once per id",
       {0, 1, 0, 9, -1},
       2.0f,
       0,
       {1, -4, 4, 1, 3, 5, 6, 7}},
      {"empty history", {}, 2.0f, 1, {2, -2, 4, 1, 3, 5, 6, 7}},
      {"size 1 bans every fed token", {0, 2, 2}, 1.0f, 1, {banned, -2, banned, 1, 3, 5, 6, 7}},
      {"size 0 bans nothing", {0, 2}, 1.0f, 0, {2, -2, 4, 1, 3, 5, 6, 7}},
      {"size 3: what followed the earlier 7 6",
       {7, 6, 5, 1, 7, 6},
       1.0f,
       3,
       {2, -2, 4, 1, 3, banned, 6, 7}},
      {"size 3 without an earlier match", {7, 6, 5, 1, 6, 7}, 1.0f, 3, {2, -2, 4, 1, 3, 5, 6, 7}},
      {"history shorter than n - 1", {7}, 1.0f, 3, {2, -2, 4, 1, 3, 5, 6, 7}},
  };
  // Both steps run on every case, so a case that tests one switches the other off with penalty 1
  // or size 0. The empty history leaves both with nothing to do.
  for (const auto& c : cases) {
    // Both steps edit the scores in place, hence a fresh copy for each case. With penalty 2, id 0
    // goes from 2 to 1 once although it occurs twice, and ids 9 and -1 lie outside the eight
    // scores and are skipped. With size 3, the history ends in 7 6, and the earlier 7 6 was
    // followed by 5, so id 5 is banned.
    std::vector<float> scores{2, -2, 4, 1, 3, 5, 6, 7};
    CoherePipeline::applyRepetitionPenalty(scores, c.history, c.penalty);
    CoherePipeline::applyNoRepeatNgram(scores, c.history, c.ngram);
    EXPECT_EQ(scores, c.scores) << c.what;
  }
}

TEST(CoherePipelineStepsTest, ArgmaxBudgetsAndFrames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A tie goes to the lowest index. A NaN must not stick as the best value when it comes first,
  // since comparisons with it are false; with nothing but NaN the answer is index 0.
  EXPECT_EQ(CoherePipeline::argmax(std::vector<float>{1, 3, 3, 2}), 1);
  EXPECT_EQ(CoherePipeline::argmax(std::vector<float>{nan, 1, nan, 0.5f}), 1);
  EXPECT_EQ(CoherePipeline::argmax(std::vector<float>{0.5f, nan, 2}), 2);
  EXPECT_EQ(CoherePipeline::argmax(std::vector<float>{nan, nan}), 0);

  struct Budget {
    std::optional<std::int64_t> max;
    std::int64_t cache, tokens;
  };
  // 99 is 108 slots - 10 prompt tokens + 1, since the step that feeds the last prompt token
  // already yields the first new one. A request can lower that limit but not raise it, and a
  // negative one, or a cache smaller than the prompt, gives 0.
  for (const auto& b : std::vector<Budget>{{std::nullopt, 108, 99},
                                           {200, 108, 99},
                                           {5, 108, 5},
                                           {-5, 108, 0},
                                           {0, 108, 0},
                                           {std::nullopt, 5, 0}}) {
    EXPECT_EQ(CoherePipeline::tokenBudget(b.max, b.cache), b.tokens);
  }
  EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 438, 3500, 438), 438);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(1, 438, 3500, 438), 1);
  // Mel frames are scaled to encoder frames: 100 * 438 / 3500 is about 12.5 and gives 13. The
  // result is held between 1 and the encoder's own output length, as the cases with 0 and 200
  // show.
  EXPECT_EQ(CoherePipeline::encoderValidFrames(100, 438, 3500, 438), 13);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 200, 3500, 438), 200);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(0, 438, 3500, 438), 1);

  using Range = CoherePipeline::SampleRange;
  EXPECT_EQ(CoherePipeline::windowPlan(560000), (std::vector<Range>{{0, 560000}}));
  // Windows start every 480000 samples. One sample past 560000 opens a second window, and 480000 +
  // 560000 = 1040000 is the last length that two can cover. The third then holds 80001 samples,
  // one more than the overlap, so it still brings something new.
  EXPECT_EQ(CoherePipeline::windowPlan(560001),
            (std::vector<Range>{{0, 560000}, {480000, 560001}}));
  EXPECT_EQ(CoherePipeline::windowPlan(1040000),
            (std::vector<Range>{{0, 560000}, {480000, 1040000}}));
  EXPECT_EQ(CoherePipeline::windowPlan(1040001),
            (std::vector<Range>{{0, 560000}, {480000, 1040000}, {960000, 1040001}}));
}

TEST(CoherePipelineStepsTest, Masks) {
  // The blocked value -10000 is exact even in float16, where numbers of that size are 8 apart, so
  // one expected value serves all three types.
  for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                    MLMultiArrayDataType::float64}) {
    auto full = CoherePipeline::makeCrossAttentionMask(438, 438, type);
    EXPECT_EQ(full->shape(), (std::vector<std::int64_t>{1, 1, 1, 438}));
    for (std::int64_t i = 0; i < 438; ++i) ASSERT_EQ(full->number(i), 0.0);
    // With 100 valid frames, indexes 0 to 99 stay open and 100 is the first one blocked.
    auto part = CoherePipeline::makeCrossAttentionMask(438, 100, type);
    EXPECT_EQ(part->number(99), 0.0);
    EXPECT_EQ(part->number(100), -10000.0);
    EXPECT_EQ(part->number(437), -10000.0);

    auto first = CoherePipeline::makeSelfAttentionMask(0, 108, true, type);
    EXPECT_EQ(first->shape(), (std::vector<std::int64_t>{1, 1, 1, 108}));
    EXPECT_EQ(first->number(0), 0.0);
    EXPECT_EQ(first->number(1), -10000.0);
    EXPECT_EQ(first->number(107), -10000.0);
    // In a static mask the length stays at the cache size and the step moves the border: step 5
    // opens slots 0 to 5.
    auto later = CoherePipeline::makeSelfAttentionMask(5, 108, true, type);
    EXPECT_EQ(later->number(5), 0.0);
    EXPECT_EQ(later->number(6), -10000.0);
    // Without a static length the mask has step + 1 entries: one at step 0, seven at step 6.
    auto growing = CoherePipeline::makeSelfAttentionMask(0, 108, false, type);
    EXPECT_EQ(growing->shape(), (std::vector<std::int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(growing->number(0), 0.0);
    EXPECT_EQ(CoherePipeline::makeSelfAttentionMask(6, 108, false, type)->count(), 7);
  }
  // Scores of any element type come out in storage order.
  auto half = MLMultiArray::make({1, 1, 3}, MLMultiArrayDataType::float16);
  // The raw half bits are written directly, so the expected scores rest on the conversion in
  // floatScores and not on the array's own setter. Infinity has to survive it.
  auto* bits = static_cast<std::uint16_t*>(half->dataPointer());
  bits[0] = coreml::floatToHalf(1.5f);
  bits[1] = coreml::floatToHalf(-2.0f);
  bits[2] = 0x7C00;  // infinity
  EXPECT_EQ(CoherePipeline::floatScores(*half),
            (std::vector<float>{1.5f, -2.0f, std::numeric_limits<float>::infinity()}));
  auto wide = MLMultiArray::make({3}, MLMultiArrayDataType::float64);
  wide->setNumber(1, 0.25);
  EXPECT_EQ(CoherePipeline::floatScores(*wide), (std::vector<float>{0, 0.25f, 0}));
}

TEST(CoherePipelineStepsTest, MergeAndDetokenize) {
  struct Merge {
    const char* what;
    std::vector<int> previous, next, merged;
  };
  // The run ends 10 tokens before the end of the tail and 40 tokens into next.
  std::vector<int> far(34, 1);
  far.insert(far.end(), {20, 21, 22, 23});
  // Growing to 48 appends ten 9s after the run, which are the tokens a join at that run would
  // drop.
  far.resize(48, 9);
  std::vector<int> lateHead(36, 2);
  lateHead.insert(lateHead.end(), {20, 21, 22, 23, 50});
  // The expected result is the plain concatenation, 48 + 41 = 89 tokens: the shared run is long
  // enough but too far from the seam to be used.
  std::vector<int> farMerged = far;
  farMerged.insert(farMerged.end(), lateHead.begin(), lateHead.end());
  // This join differs from CanaryWindowPlan::mergeSeam, which keeps its first list whole. Here the
  // first list is cut after the run, so 1 2 3 4 5 9 9 loses both 9s. Ties differ too: the later
  // end wins, and taking the earlier one in the equal-runs case would leave only 5 6 7 8 9.
  const std::vector<Merge> cases = {
      {"run of four",
       {8, 9, 10, 11, 12, 13, 14, 15},
       {12, 13, 14, 15, 16, 17},
       {8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
      {"run of three joins whole",
       {10, 11, 12, 13, 14, 15},
       {13, 14, 15, 16},
       {10, 11, 12, 13, 14, 15, 13, 14, 15, 16}},
      {"the run is taken from previous, what follows it there dropped",
       {1, 2, 3, 4, 5, 9, 9},
       {2, 3, 4, 5, 6},
       {1, 2, 3, 4, 5, 6}},
      {"equal runs: the later end in the tail wins",
       {5, 6, 7, 8, 1, 5, 6, 7, 8},
       {5, 6, 7, 8, 9},
       {5, 6, 7, 8, 1, 5, 6, 7, 8, 9}},
      {"drop and head end beyond the window join whole", far, lateHead, farMerged},
      {"empty previous", {}, {1, 2}, {1, 2}},
      {"empty next", {1, 2}, {}, {1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoherePipeline::mergeOverlappingTokens(c.previous, c.next), c.merged) << c.what;
  }

  // The pieces cover the special forms: a word start, byte pieces, a control piece, an empty
  // piece, a malformed byte piece, bare white space and a negative id.
  const CoherePipeline::Vocabulary vocabulary = {
      {3, "</s>"},    {4, "▁x"},      {20, "▁Hel"},   {21, "lo"}, {22, "<0xC3>"},
      {23, "<0xA9>"}, {24, "<0xFF>"}, {25, "<|en|>"}, {26, ""},   {27, "<0xZZ>"},
      {28, "▁caf"},   {29, "\t"},     {-1, "▁neg"}};
  struct Text {
    std::vector<int> ids;
    std::string text;
  };
  // Byte pieces are gathered before decoding, so C3 and A9 together make é, while C3 alone becomes
  // the replacement character. Id 4 yields nothing although its piece is ordinary text, so it is
  // dropped by its number. The malformed byte piece stays as written, and white space at both ends
  // is trimmed.
  for (const auto& t : std::vector<Text>{{{20, 21}, "Hello"},
                                         {{28, 22, 23, 20}, "café Hel"},
                                         {{24}, "\uFFFD"},
                                         {{22}, "\uFFFD"},
                                         {{3, 4, 25, 20, 26, 21}, "Hello"},
                                         {{27}, "<0xZZ>"},
                                         {{29, 20, 29}, "Hel"},
                                         {{-1, 99}, ""},
                                         {{}, ""}}) {
    EXPECT_EQ(CoherePipeline::detokenize(t.ids, vocabulary), t.text);
  }
}

TEST(CoherePipelineStepsTest, StaticDimensionsAndVocabulary) {
  coreml::MLMultiArrayConstraint constraint;
  constraint.shape = {1, 8, 64, 128};
  // Without a flexible shape the plain shape answers, and an index past its end gives 0 instead of
  // reading out of bounds.
  EXPECT_EQ(CoherePipeline::staticDimension(constraint, 2), 64);
  EXPECT_EQ(CoherePipeline::staticDimension(constraint, 7), 0);
  constraint.shapeConstraint.type = coreml::MLMultiArrayShapeConstraintType::enumerated;
  // The largest listed size wins. The last shape has no dimension 2 and must be passed over, not
  // indexed.
  constraint.shapeConstraint.enumeratedShapes = {{1, 8, 64, 128}, {1, 8, 128, 128}, {1, 8}};
  EXPECT_EQ(CoherePipeline::staticDimension(constraint, 2), 128);
  constraint.shapeConstraint.type = coreml::MLMultiArrayShapeConstraintType::range;
  constraint.shapeConstraint.sizeRangeForDimension = {{1, 1}, {8, 8}, {1, 256}, {128, 128}};
  EXPECT_EQ(CoherePipeline::staticDimension(constraint, 2), 256);
  // An upper bound of -1 gives no usable size, so the plain shape's 64 is used. Dimension 3 has no
  // range entry at all and falls back in the same way.
  constraint.shapeConstraint.sizeRangeForDimension = {{1, 1}, {8, 8}, {1, -1}};
  EXPECT_EQ(CoherePipeline::staticDimension(constraint, 2), 64);
  EXPECT_EQ(CoherePipeline::staticDimension(constraint, 3), 128);

  const auto vocabulary =
      CoherePipeline::parseVocabulary(R"({"0":"<unk>","-1":"neg","+7":"plus","x":"skip",
                                          "99999999999999999999":"overflow"})");
  // Keys are read as signed integers, so "+7" becomes 7. The key "x" and the one that overflows
  // are skipped without failing the whole file, which leaves three entries.
  EXPECT_EQ(vocabulary.size(), 3u);
  EXPECT_EQ(vocabulary.at(-1), "neg");
  EXPECT_EQ(vocabulary.at(7), "plus");
  // Unlike a bad key, a value that is not a string refuses the whole vocabulary, as does a top
  // level that is not an object.
  for (const char* bad : {R"(["a","b"])", R"({"1":2})", R"({"1":null})", "\"text\""}) {
    try {
      CoherePipeline::parseVocabulary(bad);
      FAIL() << bad;
    } catch (const CohereAsrError& e) {
      EXPECT_EQ(e.description(), "Model not found: Invalid vocab.json format");
    }
  }
  // Text that is not JSON at all fails in the reader, before the format check, and so keeps the
  // reader's error type.
  EXPECT_THROW(CoherePipeline::parseVocabulary("{"), platform::Error);
}

// ---- Tiny models ----

CohereMelSpectrogram::Config melConfig() {
  // The 128 mel rows have to match the encoder: EncoderInputsAreChecked below shows that 127 are
  // refused.
  return {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 1.0f / (1 << 24), 1e-5f};
}

// Slots of the runs' caches: room for the 10-token prompt and four more, and no more. A step
// hands on all sixteen caches, checked twice over: at the export's 108 slots a run of a few
// tokens took seconds of CPU and a busy machine stretched the suite past its time limit.
constexpr std::int64_t kCacheSlots = 16;

// After the prompt (ending in 13) the decoder spells 30 31 32 and ends.
CohereModelOptions spelled(CohereDecoderExport decoderExport, bool float16) {
  CohereModelOptions options;
  options.decoderExport = decoderExport;
  options.float16 = float16;
  // Each pair maps the token just fed to the one chosen next. The chain enters at 13, the prompt's
  // last token, and leaves at 3, the end token. Id 40 is not on it, so its text in a result would
  // show that a run left the chain.
  options.next = {{13, 30}, {30, 31}, {31, 32}, {32, 3}};
  options.pieces = {{30, "▁good"}, {31, "▁mor"}, {32, "ning"}, {40, "▁WRONG"}};
  return options;
}

CoherePipeline::DecoderVariant variantOf(CohereDecoderExport e) {
  return e == CohereDecoderExport::v1   ? CoherePipeline::DecoderVariant::v1
         : e == CohereDecoderExport::v2 ? CoherePipeline::DecoderVariant::v2
                                        : CoherePipeline::DecoderVariant::v3;
}

// The parameter pairs a decoder export with whether the model uses float16. One pipeline serves
// all the models of a test, since the loaded models are passed to each call.
class CohereModelRunTest : public ::testing::TestWithParam<std::tuple<CohereDecoderExport, bool>> {
 protected:
  CoherePipeline::LoadedModels load(CohereModelOptions options) {
    // A new folder for each load keeps a second model in the same test from overwriting the files
    // of the first.
    const fs::path folder = dir_ / ("m" + std::to_string(count_++));
    test_support::asrmodels::writeCohereFolder(folder, options);
    return CoherePipeline::loadModels(folder, folder, folder, variantOf(options.decoderExport));
  }
  CohereModelOptions options() const {
    auto options = spelled(std::get<0>(GetParam()), std::get<1>(GetParam()));
    // The short cache is set here and not in spelled(), because the load tests below use spelled()
    // too and expect the default of 108 slots.
    options.cacheLength = kCacheSlots;
    return options;
  }
  TempDir dir_;
  int count_ = 0;
  CoherePipeline pipeline_{CohereMelSpectrogram(melConfig())};
};

TEST_P(CohereModelRunTest, CachesAreHandedOnAndTheChainIsSpelled) {
  const auto models = load(options());
  EXPECT_EQ(models.cacheLength, kCacheSlots);
  EXPECT_EQ(models.cacheDataType, std::get<1>(GetParam()) ? MLMultiArrayDataType::float16
                                                          : MLMultiArrayDataType::float32);
  const std::vector<float> second = test_support::audio::makeTone(440, 16000, 16000);
  // No budget, penalty 1 and n-gram size 0 switch off everything that could alter the decoder's
  // choice, so the chain alone decides the tokens.
  const auto result =
      pipeline_.transcribe(second, models, Language::english, std::nullopt, 1.0f, 0);
  EXPECT_EQ(result.tokenIds, (std::vector<int>{30, 31, 32}));
  EXPECT_EQ(result.text, "good morning");
  EXPECT_EQ(result.cappedWindows, 0);
  // The small allowance covers rounding when the two separate times are added.
  EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds - 1e-6);

  // 160 samples give one valid frame and decode; fewer are refused.
  EXPECT_EQ(pipeline_
                .transcribe(std::vector<float>(160, 0.1f), models, Language::french, std::nullopt,
                            1.0f, 0)
                .text,
            "good morning");
  // Both lengths are below one hop of 160 samples and so have no valid frame; they have to be
  // refused before any model runs on padding alone.
  for (std::size_t n : {0u, 100u}) {
    try {
      pipeline_.transcribe(std::vector<float>(n, 0.1f), models, Language::english, std::nullopt,
                           1.0f, 0);
      FAIL() << n;
    } catch (const CohereAsrError& e) {
      EXPECT_EQ(e.description(), "Invalid input: Audio too short to extract mel features");
    }
  }
}

TEST_P(CohereModelRunTest, AnUpdatedCacheOfTheWrongShapeIsADecodingFailure) {
  auto shortKeys = options();
  // The decoder now returns its first key cache with 15 slots instead of 16. The run has to stop
  // there, naming the layer and both shapes, instead of feeding the array to the next step.
  shortKeys.shortKeyCacheOut = true;
  const auto models = load(shortKeys);
  try {
    pipeline_.transcribe(std::vector<float>(16000, 0.1f), models, Language::english, std::nullopt,
                         1.0f, 0);
    FAIL() << "a k_cache_0_out one slot short was handed on";
  } catch (const CohereAsrError& e) {
    EXPECT_EQ(e.errorCase(), CohereAsrError::Case::decodingFailed);
    const std::vector<std::int64_t> cache = {1, 8, models.cacheLength, 128};
    const std::vector<std::int64_t> updated = {1, 8, models.cacheLength - 1, 128};
    EXPECT_EQ(e.description(), "Decoding failed: Updated cache for layer 0 has shape " +
                                   drovan::ml::shapeText(updated) + "; expected " +
                                   drovan::ml::shapeText(cache));
  }
}

TEST_P(CohereModelRunTest, BudgetsCapTheWindow) {
  const auto models = load(options());
  const std::vector<float> audio(16000, 0.1f);
  struct Case {
    std::optional<std::int64_t> budget;
    std::vector<int> tokens;
    bool capped;
  };
  // The end token needs a step of its own. A budget of 3 is used up by 30 31 32, so the window
  // counts as capped although the speech is complete; a budget of 4 leaves room to see the end. A
  // negative budget behaves like 0.
  for (const auto& c : std::vector<Case>{{0, {}, true},
                                         {-5, {}, true},
                                         {1, {30}, true},
                                         {2, {30, 31}, true},
                                         {3, {30, 31, 32}, true},
                                         {4, {30, 31, 32}, false}}) {
    oslog::LogCapture capture;
    const auto result = pipeline_.transcribe(audio, models, Language::english, c.budget, 1.0f, 0);
    EXPECT_EQ(result.tokenIds, c.tokens) << c.budget.value_or(-99);
    EXPECT_EQ(result.cappedWindows, c.capped ? 1 : 0);
    bool warned = false;
    // The warning shows the budget after clamping, so -5 is logged as 0.
    const std::string cap = std::to_string(std::max<std::int64_t>(0, *c.budget));
    for (const auto& r : capture.records()) {
      warned |= r.message == "Window hit the " + cap + "-token decode cap without EOS (" +
                                 std::to_string(kCacheSlots) +
                                 "-slot cache); trailing speech in this window was dropped.";
    }
    EXPECT_EQ(warned, c.capped);
  }
  // A first choice of the end token: nothing, not capped. The n-gram ban of size 1 forbids
  // every fed token, so the chain's repeats are not an issue here.
  auto ending = options();
  ending.next = {{13, 3}};
  const auto ended = load(ending);
  // A budget of 1 is enough here: the end token takes the only step, and reaching it means that
  // the window was not cut short.
  const auto result = pipeline_.transcribe(audio, ended, Language::english, 1, 1.0f, 1);
  EXPECT_TRUE(result.tokenIds.empty());
  EXPECT_EQ(result.cappedWindows, 0);
}

TEST_P(CohereModelRunTest, LongAudioWindowsJoin) {
  const auto models = load(options());
  // Every window says the same three tokens: fewer than four in common, so they add up.
  const std::vector<float> audio(1040001, 0.05f);
  oslog::LogCapture capture;
  const auto result =
      pipeline_.transcribeLong(audio, models, Language::english, std::nullopt, 1.0f, 0);
  EXPECT_EQ(result.tokenIds, (std::vector<int>{30, 31, 32, 30, 31, 32, 30, 31, 32}));
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    if (r.category == "CoherePipeline" && r.message.starts_with("Window ")) {
      // Only the text before the first colon is compared, which holds the window's number and
      // bounds.
      lines.push_back(r.message.substr(0, r.message.find(':')));
    }
  }
  // The starts are 480000 / 16000 = 30 s and 60 s. The end, 1040001 samples, is a fraction over 65
  // s and is printed as 65.
  EXPECT_EQ(lines, (std::vector<std::string>{"Window 0 [0s, 35s)", "Window 1 [30s, 65s)",
                                             "Window 2 [60s, 65s)"}));
  // Up to 35 s it is a single transcription.
  const auto single = pipeline_.transcribeLong(std::vector<float>(560000, 0.05f), models,
                                               Language::english, std::nullopt, 1.0f, 0);
  EXPECT_EQ(single.tokenIds, (std::vector<int>{30, 31, 32}));
}

INSTANTIATE_TEST_SUITE_P(
    Exports, CohereModelRunTest,
    ::testing::Combine(::testing::Values(CohereDecoderExport::v1, CohereDecoderExport::v3),
                       ::testing::Bool()),
    [](const auto& info) {
      // Test names have to be unique and limited to letters, digits and underscores, so both
      // parameters go into the name: v1_float16, for example.
      return std::string(std::get<0>(info.param) == CohereDecoderExport::v1 ? "v1" : "v3") +
             (std::get<1>(info.param) ? "_float16" : "_float32");
    });

TEST(CoherePipelineLoadTest, DecoderChecksAndUnits) {
  TempDir dir;
  // Writes a model folder under the test's directory and returns its path, so that each case below
  // keeps its files apart from the others.
  const auto write = [&](const std::string& name, CohereModelOptions options) {
    test_support::asrmodels::writeCohereFolder(dir / name, options);
    return dir / name;
  };
  using Variant = CoherePipeline::DecoderVariant;
  const auto v3 = write("v3", spelled(CohereDecoderExport::v3, false));
  oslog::LogCapture capture;
  const auto cpu =
      CoherePipeline::loadModels(v3, v3, v3, Variant::v3, coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(cpu.encoder->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
  EXPECT_EQ(cpu.decoder->configuration()->computeUnits, coreml::MLComputeUnits::cpuOnly);
  std::vector<std::string> lines;
  // Every record is collected, so the comparison also fixes the order of loading (encoder,
  // decoder, cache check, vocabulary) and fails on an extra message. The four tokens are the four
  // pieces of spelled().
  for (const auto& r : capture.records()) lines.push_back(r.message);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Loading encoder from " + (v3 / "cohere_encoder.mlmodelc").string() + " (cpu-only)",
                "Loading decoder from " +
                    (v3 / "cohere_decoder_cache_external_v3.mlmodelc").string() + " (cpu-only)",
                "Decoder v3: 108-slot KV cache", "Loaded vocabulary with 4 tokens"}));
  // The general and encoder units are left open and only the decoder's are given, so the encoder
  // has to keep its default while the decoder follows the request.
  const auto mixed = CoherePipeline::loadModels(v3, v3, v3, Variant::v3, std::nullopt, std::nullopt,
                                                coreml::MLComputeUnits::all);
  EXPECT_EQ(mixed.encoderComputeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(mixed.decoder->configuration()->computeUnits, coreml::MLComputeUnits::all);
  // A value outside the enumeration has to reach the fallback text.
  EXPECT_EQ(CoherePipeline::describe(static_cast<coreml::MLComputeUnits>(9)), "unknown");
  EXPECT_EQ(CoherePipeline::describe(coreml::MLComputeUnits::cpuAndGPU), "cpu-gpu");

  // A v1 decoder has no static mask to check.
  const auto v1 = write("v1", spelled(CohereDecoderExport::v1, true));
  EXPECT_EQ(CoherePipeline::loadModels(v1, v1, v1, Variant::v1).cacheLength, 108);

  auto enumerated = spelled(CohereDecoderExport::v2, false);
  // With several cache lengths on offer the largest is used, by the same rule that staticDimension
  // is tested for above.
  enumerated.enumeratedCacheLengths = {64, 128};
  const auto v2 = write("v2", enumerated);
  EXPECT_EQ(CoherePipeline::loadModels(v2, v2, v2, Variant::v2).cacheLength, 128);

  struct Refusal {
    Variant variant;
    fs::path folder;
    std::string description;
  };
  auto longMask = spelled(CohereDecoderExport::v3, false);
  // One more than the 108 cache slots. A decoder without any mask input gets the same message,
  // because it has no static length that could match.
  longMask.attentionMaskLength = 109;
  auto noMask = spelled(CohereDecoderExport::v3, false);
  noMask.withoutAttentionMask = true;
  const auto longFolder = write("long", longMask), noMaskFolder = write("nomask", noMask);
  const auto mismatch = [](const fs::path& folder) {
    return "Decoding failed: Decoder at " +
           (folder / "cohere_decoder_cache_external_v3.mlmodelc").string() +
           ": static attention_mask length does not match the 108-slot KV cache (variant v3).";
  };
  // The decoder's file name carries its variant, so asking for v3 in a folder written for v2 fails
  // as a missing file before any shape is examined.
  for (const auto& r : std::vector<Refusal>{
           {Variant::v3, v2,
            "Model not found: Decoder not found at " +
                (v2 / "cohere_decoder_cache_external_v3.mlmodelc").string() + " (variant: v3)."},
           {Variant::v3, longFolder, mismatch(longFolder)},
           {Variant::v3, noMaskFolder, mismatch(noMaskFolder)}}) {
    try {
      CoherePipeline::loadModels(r.folder, r.folder, r.folder, r.variant);
      FAIL() << r.description;
    } catch (const CohereAsrError& e) {
      EXPECT_EQ(e.description(), r.description);
    }
  }
  // A decoder that keeps its cache inside: no k_cache_0 input.
  fs::create_directories(dir / "inner");
  // The encoder is copied under the decoder's file name: it is a model that loads, but it has no
  // k_cache_0 input, so the refusal comes from the cache check and not from a missing or broken
  // file.
  fs::copy(v3 / "cohere_encoder.mlmodelc",
           dir / "inner" / "cohere_decoder_cache_external_v3.mlmodelc",
           fs::copy_options::recursive);
  try {
    CoherePipeline::loadModels(v3, dir / "inner", v3);
    FAIL();
  } catch (const CohereAsrError& e) {
    EXPECT_EQ(e.errorCase(), CohereAsrError::Case::decodingFailed);
    EXPECT_NE(e.description().find("is not cache-external (missing rank-4 k_cache_0)."),
              std::string::npos);
  }
  // Vocabulary errors: the reader's for a missing or broken file, the format error otherwise.
  EXPECT_THROW(CoherePipeline::loadModels(v3, v3, dir / "inner"), platform::Error);
}

TEST(CoherePipelineLoadTest, EncoderInputsAreChecked) {
  TempDir dir;
  test_support::asrmodels::writeCohereFolder(dir.path(), spelled(CohereDecoderExport::v3, false));
  const auto models = CoherePipeline::loadModels(dir.path(), dir.path(), dir.path());
  struct Case {
    std::size_t rows, frames;
  };
  // The first two cases are one row and one frame short of the 128 by 3500 the encoder takes. The
  // empty one has no first row whose length could be read, so the row count has to be checked
  // first.
  for (const auto& c : std::vector<Case>{{127, 3500}, {128, 3499}, {0, 0}}) {
    const std::vector<std::vector<float>> mel(c.rows, std::vector<float>(c.frames, 0.0f));
    try {
      CoherePipeline::encode(mel, 100, models);
      FAIL() << c.rows << "x" << c.frames;
    } catch (const CohereAsrError& e) {
      EXPECT_EQ(e.errorCase(), CohereAsrError::Case::encodingFailed);
    }
  }
  // Too much input is accepted, unlike too little: the two extra rows and hundred extra frames do
  // not change the output shape, and 3500 valid frames map to all 438 encoder frames.
  const std::vector<std::vector<float>> mel(130, std::vector<float>(3600, 0.5f));
  const auto encoded = CoherePipeline::encode(mel, 3500, models);
  EXPECT_EQ(encoded.validFrames, 438);
  EXPECT_EQ(encoded.hiddenStates->shape(), (std::vector<std::int64_t>{1, 438, 4}));
}

}  // namespace
}  // namespace drovan
