#include <gtest/gtest.h>

#include "CustomVocabulary/CtcTokenizer.h"
#include "CustomVocabulary/VocabularyBoostingSession.h"
#include "RescoringFixtures.h"
#include "Types/TokenTiming.h"
#include "foundation/TemporaryDirectory.h"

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

}  // namespace
}  // namespace drovan
