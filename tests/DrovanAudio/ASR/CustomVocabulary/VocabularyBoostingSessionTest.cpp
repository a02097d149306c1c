#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ASR/CustomVocabulary/CtcTokenizer.h"
#include "ASR/CustomVocabulary/VocabularyBoostingSession.h"
#include "ASR/Types/TokenTiming.h"
#include "CtcTestModels.h"
#include "RescoringFixtures.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

using namespace drovan::testing;
using Session = VocabularyBoostingSession;

class VocabularyBoostingSessionTest : public ::testing::Test {
 protected:
  // Models without networks: the session must not run them for these tests.
  CtcModels models(bool withTokenizer = true) {
    if (withTokenizer) writeLetterTokenizer(dir.path());
    CtcModels m;
    for (int id = 0; id < kLetterBlankId; ++id) m.vocabulary[id] = "t" + std::to_string(id);
    m.directory = dir.path();
    return m;
  }
  static CustomVocabularyContext vocabularyOf(std::size_t count, bool withIds = true) {
    CustomVocabularyContext vocabulary;
    for (std::size_t i = 0; i < count; ++i) {
      std::string text =
          "term" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
      vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt,
                                    withIds ? std::optional(letterIds("term")) : std::nullopt);
    }
    return vocabulary;
  }
  foundation::TemporaryDirectory dir;
};

TEST_F(VocabularyBoostingSessionTest, ThresholdsAndBlankId) {
  auto vocabulary = vocabularyOf(11);
  Session session(vocabulary, models(), std::nullopt, Session::Thresholds::defaultThresholds());
  EXPECT_EQ(session.spotter().blankId(), kLetterBlankId);
  EXPECT_FLOAT_EQ(session.effectiveCbw(), 4.5f);
  EXPECT_FLOAT_EQ(session.effectiveMinSimilarity(), 0.55f);
  vocabulary.minSimilarity = 0.7f;
  Session strict(vocabulary, models(), std::nullopt, Session::Thresholds{2.0f, 0.6f, 0.5, -6.5f});
  EXPECT_FLOAT_EQ(strict.effectiveMinSimilarity(), 0.7f);
  EXPECT_FLOAT_EQ(strict.effectiveCbw(), 2.0f);
  EXPECT_EQ(Session::Thresholds::defaultThresholds(),
            (Session::Thresholds{std::nullopt, std::nullopt, 0.5, -6.5f}));

  const auto& itn = Session::itnDefaultConfig();
  EXPECT_FALSE(itn.confidentWordBiasGate);
  EXPECT_EQ(itn.spotterRescueMinSimilarity, 0.3f);
  EXPECT_EQ(itn.spotterRescueMultiWordMinSimilarity, 0.5f);
  EXPECT_TRUE(itn.useAdaptiveThresholds);
  EXPECT_EQ(itn.referenceTokenCount, 3);
}

TEST_F(VocabularyBoostingSessionTest, TokenizesTermsWithoutIdsAndFailsWithoutATokenizer) {
  Session session(vocabularyOf(2, false), models(), std::nullopt, {});
  ASSERT_EQ(session.vocabulary().terms.size(), 2u);
  EXPECT_EQ(session.vocabulary().terms[0].ctcTokenIds,
            std::optional(CtcTokenizer::load(dir.path()).encode("terma0")));
  CtcModels elsewhere = models(false);
  elsewhere.directory = dir.path() / "missing";
  EXPECT_THROW(Session(vocabularyOf(2, false), elsewhere, std::nullopt, {}), CtcTokenizer::Error);
  // With no terms at all the session still builds.
  Session empty(CustomVocabularyContext{}, models(), std::nullopt, {});
  EXPECT_TRUE(empty.vocabulary().terms.empty());
}

TEST_F(VocabularyBoostingSessionTest, NothingToReport) {
  Session session(vocabularyOf(1), models(), std::nullopt, {});
  const std::vector<TokenTiming> tokens = {{"\u2581terma", 1, 0.0, 0.5, 0.9f}};
  const std::vector<float> audio(1600, 0.1f);
  EXPECT_EQ(session.rescore("terma", {}, audio), std::nullopt);
  EXPECT_EQ(session.rescore("terma", tokens, {}), std::nullopt);
  EXPECT_TRUE(session.hasCTCRescoringCandidates("anything", tokens));
  EXPECT_FALSE(session.hasCTCRescoringCandidates("anything", {}));
}

TEST_F(VocabularyBoostingSessionTest, DetectedTerms) {
  auto detection = [](std::string text, float score, double start) {
    return CtcKeywordSpotter::KeywordDetection{
        CustomVocabularyTerm(std::move(text)), score, 10, 0, 1, start, start + 0.5};
  };
  const std::vector<CtcKeywordSpotter::KeywordDetection> detections = {
      detection("Kafka", -2.0f, 3.0), detection("ACME", -6.5f, 1.0),  detection("acme", -1.0f, 0.5),
      detection("Redis", -6.6f, 0.0), detection("Kafka", -1.0f, 2.0), detection("Zed", -3.0f, 2.0)};
  EXPECT_EQ(Session::detectedTerms(detections, -6.5f),
            (std::vector<std::string>{"acme", "Kafka", "Zed"}));
  EXPECT_EQ(Session::detectedTerms(detections, -0.5f), std::vector<std::string>{});
  EXPECT_EQ(Session::detectedTerms({detection("ACME", -6.5f, 1.0)}, -6.5f),
            std::vector<std::string>{"ACME"});
}

// The tiny CTC bundle hears a tone as token 1 and silence as blank. Its tokenizer reads
// "kafka" as that one token and every other letter as "<unk>" (token 2), so a transcript
// that writes "cafka" over a tone is contradicted by the audio, and a term spoken as tokens
// that never sound scores far below the reporting threshold.
class VocabularyBoostingSessionAudioTest : public ::testing::Test {
 protected:
  CtcModels bundle(const CtcTestModelOptions& options = {}) {
    const auto folder = dir.path() / ("bundle" + std::to_string(++bundles));
    writeCtcTestBundle(folder, options);
    writeText(folder / "tokenizer.json", R"({"added_tokens": [], "model": {"type": "BPE",
        "vocab": {"\u2581": 0, "\u2581kafka": 1, "<unk>": 2},
        "merges": ["\u2581 k", "\u2581k a", "\u2581ka f", "\u2581kaf k", "\u2581kafk a"]}})");
    return CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
  }
  static CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    return vocabulary;
  }
  static CustomVocabularyTerm term(std::string text, std::optional<std::vector<int>> ids = {}) {
    return CustomVocabularyTerm(std::move(text), std::nullopt, std::nullopt, std::nullopt,
                                std::move(ids));
  }
  // "the cafka plan", the middle word over the tone of 1.0 to 1.6 s of 3 s of audio.
  static std::vector<TokenTiming> timings() {
    return {{"\u2581the", 0, 0.1, 0.5, 0.9f},
            {"\u2581caf", 1, 1.0, 1.3, 0.9f},
            {"ka", 2, 1.3, 1.6, 0.9f},
            {"\u2581plan", 3, 2.0, 2.5, 0.9f}};
  }
  static std::vector<float> toneUnderTheMiddleWord() { return toneBursts(48000, {{1.0, 1.6}}); }

  foundation::TemporaryDirectory dir;
  int bundles = 0;
};

TEST_F(VocabularyBoostingSessionAudioTest, TheTermHeardReplacesTheMisspelling) {
  // "Kafka" is tokenized by the session; "KAFKA" carries ids that start one frame before
  // the tone (a silent "▁" first), so its detection is the earlier of the two.
  const auto models = bundle();
  oslog::LogCapture capture;
  Session session(vocabularyOf({term("Kafka"), term("KAFKA", std::vector<int>{0, 1})}), models,
                  std::nullopt, Session::Thresholds::defaultThresholds());
  ASSERT_EQ(session.vocabulary().terms[0].ctcTokenIds, (std::vector<int>{1}));

  const auto output = session.rescore("the  cafka plan", timings(), toneUnderTheMiddleWord());
  ASSERT_TRUE(output);
  EXPECT_EQ(output->text, "the Kafka plan");
  EXPECT_TRUE(output->wasModified);
  ASSERT_EQ(output->replacements.size(), 1u);
  EXPECT_EQ(output->replacements[0].originalWord, "cafka");
  EXPECT_EQ(output->replacements[0].replacementWord, "Kafka");
  // Both terms were heard; the two spellings of one word are reported once, as the
  // earlier-starting detection spells it.
  EXPECT_EQ(output->detectedTerms, std::vector<std::string>{"KAFKA"});
  // The spotter lists "Kafka" first; only the start times put "KAFKA" ahead.
  const auto spotted = session.spotter().spotKeywordsWithLogProbs(
      toneUnderTheMiddleWord(), session.vocabulary(), std::nullopt);
  ASSERT_FALSE(spotted.detections.empty());
  EXPECT_EQ(spotted.detections.front().term.text, "Kafka");
  double firstKafka = 1e9, firstUpper = 1e9;
  for (const auto& d : spotted.detections) {
    double& first = d.term.text == "Kafka" ? firstKafka : firstUpper;
    first = std::min(first, d.startTime);
  }
  EXPECT_LT(firstUpper, firstKafka);

  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.category == "VocabBoosting") lines.push_back(record.message);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Tokenized 1 vocabulary term(s) with the CTC tokenizer",
                                      "Vocabulary rescoring applied 1 replacement(s)",
                                      "  'cafka' \u2192 'Kafka'"}));
  capture.clear();
  Session empty(CustomVocabularyContext{}, models, std::nullopt, {});
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records().back().message,
            "Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
}

TEST_F(VocabularyBoostingSessionAudioTest, DetectionThresholdEndToEnd) {
  // A tone throughout (25 whole frames): "Redis", spoken as tokens the tone never is, is
  // still spotted (above the spotter's floor of -15), but far below -6.5.
  const auto tone = toneBursts(32000, {{0.0, 2.0}});
  const auto models = bundle();
  const auto vocabulary = vocabularyOf({term("Redis", std::vector<int>{2, 2})});
  const std::vector<TokenTiming> redis = {{"\u2581the", 0, 0.1, 0.5, 0.9f},
                                          {"\u2581redis", 1, 1.0, 1.5, 0.9f}};
  Session byDefault(vocabulary, models, std::nullopt, Session::Thresholds::defaultThresholds());
  const auto spotted = byDefault.spotter().spotKeywordsWithLogProbs(tone, vocabulary, std::nullopt);
  ASSERT_FALSE(spotted.detections.empty());
  float best = -std::numeric_limits<float>::infinity();
  for (const auto& d : spotted.detections) best = std::max(best, d.score);
  EXPECT_LT(best, -6.5f);
  EXPECT_EQ(byDefault.rescore("the  redis", redis, tone), std::nullopt);

  // At exactly the best score the term is reported, with the caller's text as it came;
  // one step above it, not.
  Session::Thresholds atBest = Session::Thresholds::defaultThresholds();
  atBest.detectionMinScore = best;
  const auto reported =
      Session(vocabulary, models, std::nullopt, atBest).rescore("the  redis", redis, tone);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->text, "the  redis");
  EXPECT_FALSE(reported->wasModified);
  EXPECT_EQ(reported->detectedTerms, std::vector<std::string>{"Redis"});
  atBest.detectionMinScore = std::nextafter(best, 0.0f);
  EXPECT_EQ(Session(vocabulary, models, std::nullopt, atBest).rescore("the  redis", redis, tone),
            std::nullopt);
}

TEST_F(VocabularyBoostingSessionAudioTest, NoModelRunsWithoutTimingsOrAudio) {
  // A bundle whose encoder output cannot be read: any run of the models shows as a warning.
  Session session(vocabularyOf({term("Kafka")}), bundle({.ctcRank = 5}), std::nullopt, {});
  const auto audio = toneUnderTheMiddleWord();
  oslog::LogCapture capture;
  const auto failures = [&] {
    const auto records = capture.records();
    return std::count_if(records.begin(), records.end(), [](const auto& r) {
      return r.category == "VocabBoosting" &&
             r.message.starts_with("Vocabulary rescoring failed: ");
    });
  };
  EXPECT_EQ(session.rescore("the cafka plan", {}, audio), std::nullopt);
  EXPECT_EQ(session.rescore("the cafka plan", timings(), {}), std::nullopt);
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(session.rescore("the cafka plan", timings(), audio), std::nullopt);
  EXPECT_EQ(failures(), 1);
  const auto records = capture.records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.message ==
           "Vocabulary rescoring failed: ASR processing failed: Unexpected CTC output rank: "
           "[1, 1, 188, 4, 1]";
  }));
}

}  // namespace
}  // namespace drovan
