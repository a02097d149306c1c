/*
 * Checks the parts of the rescorer that need neither audio nor a model: the boost that depends on
 * term length, the default configuration, the enumeration names, the JSON form of a result and the
 * grouping of tokens into words. Most tests compare small literal inputs with expected values,
 * using helpers that build a configuration or a list of evenly spaced tokens. Only the
 * configuration test touches process-wide state, an environment variable that it unsets before it
 * ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ASR/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/Types/TokenTiming.h"
#include "foundation/JsonError.h"

namespace drovan {
namespace {

using Range = VocabularyRescorer::Range;
using Config = VocabularyRescorer::Config;

// The other fields are held constant, so cases differ only in the values that shape the boost.
Config configWith(std::int64_t reference, std::int64_t pivot, float exponent,
                  bool adaptive = true) {
  return Config{adaptive, reference, pivot, exponent, 0.0f, 0.0f, true, true};
}

TEST(VocabularyRescorerTest, AdaptiveCbw) {
  struct Case {
    Config config;
    std::int64_t tokens;
    float expected;
  };
  const Config defaults = configWith(3, 1, 2.0f);
  // Above the reference count the boost grows with the logarithm: 12 tokens against 3 give 3 * (1
  // + 0.3 * 2) = 4.8. Below the pivot it shrinks by (tokens / pivot) to the exponent: 2 of 4,
  // squared, gives 3 * 0.25 = 0.75. Counts below one are taken as one, hence 3 / 16 = 0.1875 for
  // both 0 and -5. With adaptation off the base comes back unchanged.
  const std::vector<Case> cases = {
      {defaults, 3, 3.0f},
      {defaults, 6, 3.0f * (1.0f + 0.3f * std::log2(2.0f))},
      {defaults, 12, 3.0f * (1.0f + 0.3f * std::log2(4.0f))},
      {defaults, 1, 3.0f},
      {defaults, 4, 3.0f * (1.0f + 0.3f * std::log2(4.0f / 3.0f))},
      {configWith(3, 4, 2.0f), 2, 0.75f},
      {configWith(3, 4, 2.0f), 0, 0.1875f},
      {configWith(3, 4, 2.0f), -5, 0.1875f},
      {configWith(3, 2, 3.0f), 1, 3.0f * 0.125f},
      {configWith(3, 2, 3.0f), 2, 3.0f},
      {configWith(3, 4, 2.0f, false), 1, 3.0f},
      {configWith(3, 4, 2.0f, false), 100, 3.0f},
      // A non-positive reference count keeps the base instead of dividing by it.
      {configWith(0, 1, 2.0f), 5, 3.0f},
      {configWith(-2, 1, 2.0f), 5, 3.0f},
  };
  for (const auto& c : cases) {
    const float cbw = c.config.adaptiveCbw(3.0f, c.tokens);
    EXPECT_FLOAT_EQ(cbw, c.expected)
        << c.tokens << " tokens, pivot " << c.config.shortTermCbwTaperPivot << ", reference "
        << c.config.referenceTokenCount;
    EXPECT_TRUE(std::isfinite(cbw));
  }
  // Plain numbers here catch a mistake that the formula repeated in the table would share.
  EXPECT_NEAR(defaults.adaptiveCbw(3.0f, 6), 3.9f, 1e-6);
  EXPECT_NEAR(defaults.adaptiveCbw(3.0f, 12), 4.8f, 1e-6);
}

TEST(VocabularyRescorerTest, DefaultConfigReadsEnvironmentOnce) {
  ::setenv("DROVAN_CBW_TAPER_PIVOT", "4", 1);
  // The pivot itself is not asserted, because an earlier call in the same process may already have
  // fixed the configuration before the variable was set.
  const Config first = Config::defaultConfig();
  ::setenv("DROVAN_CBW_TAPER_PIVOT", "7", 1);
  EXPECT_EQ(Config::defaultConfig(), first);
  ::unsetenv("DROVAN_CBW_TAPER_PIVOT");
  EXPECT_TRUE(first.useAdaptiveThresholds);
  EXPECT_EQ(first.referenceTokenCount, 3);
  EXPECT_TRUE(first.confidentWordBiasGate);
}

TEST(VocabularyRescorerTest, EnumerationsFromRawValues) {
  using Origin = VocabularyRescorer::CandidateOrigin;
  using Outcome = VocabularyRescorer::LegacyApplicationOutcome;
  // These lists are written by hand, so a new enumerator is covered only once it is added here.
  for (Origin o : {Origin::wordCentric, Origin::termCentricSingleWord, Origin::termCentricMultiWord,
                   Origin::spotterRescue}) {
    EXPECT_EQ(VocabularyRescorer::candidateOrigin(VocabularyRescorer::rawValue(o)), o);
  }
  for (Outcome o : {Outcome::applied, Outcome::rejectedByComparison, Outcome::unavailableEvidence,
                    Outcome::supersededByOverlap}) {
    EXPECT_EQ(VocabularyRescorer::legacyApplicationOutcome(VocabularyRescorer::rawValue(o)), o);
  }
  EXPECT_EQ(VocabularyRescorer::rawValue(Origin::spotterRescue), "spotterRescue");
  // Text that names no enumerator gives nullopt rather than an error, and letter case counts.
  EXPECT_EQ(VocabularyRescorer::candidateOrigin("WordCentric"), std::nullopt);
  EXPECT_EQ(VocabularyRescorer::legacyApplicationOutcome(""), std::nullopt);
}

TEST(VocabularyRescorerTest, RescoringResultJson) {
  VocabularyRescorer::RescoringResult kept{"acme",       -6.5f, std::nullopt,
                                           std::nullopt, false, "kept"};
  // Missing optionals are left out of the JSON, not written as null.
  const std::string json = kept.encoded();
  EXPECT_EQ(json.find("replacementWord"), std::string::npos);
  EXPECT_EQ(json.find("replacementScore"), std::string::npos);
  EXPECT_EQ(VocabularyRescorer::RescoringResult::decode(json), kept);

  VocabularyRescorer::RescoringResult replaced{"acme", -6.5f, "ACME", -2.25f, true, "better"};
  EXPECT_EQ(VocabularyRescorer::RescoringResult::decode(replaced.encoded()), replaced);

  // On reading, null means the same as a missing key, an unknown key is ignored, and an integer is
  // accepted as a score.
  const auto withNulls = VocabularyRescorer::RescoringResult::decode(
      R"({"originalWord":"a","originalScore":1,"replacementWord":null,)"
      R"("replacementScore":null,"shouldReplace":false,"reason":"r","extra":[1]})");
  EXPECT_EQ(withNulls.replacementWord, std::nullopt);
  EXPECT_EQ(withNulls.replacementScore, std::nullopt);
  // "reason" is absent here. Unlike the replacement fields it is required.
  EXPECT_THROW(VocabularyRescorer::RescoringResult::decode(
                   R"({"originalWord":"a","originalScore":1,"shouldReplace":false})"),
               foundation::JsonError);
  // A number written as a string is not converted.
  EXPECT_THROW(VocabularyRescorer::RescoringResult::decode(
                   R"({"originalWord":"a","originalScore":"1","shouldReplace":false,"reason":""})"),
               foundation::JsonError);
}

// Token i starts at 0.1 * i seconds and lasts 0.08, so a word's times show which tokens it was
// built from.
std::vector<TokenTiming> tokens(const std::vector<std::string>& texts) {
  std::vector<TokenTiming> result;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    result.push_back(TokenTiming{texts[i], static_cast<int>(i), 0.1 * static_cast<double>(i),
                                 0.1 * static_cast<double>(i) + 0.08, 0.9f});
  }
  return result;
}

TEST(VocabularyRescorerTest, WordTimingsTokenLists) {
  using Words = std::vector<VocabularyRescorer::WordTiming>;
  EXPECT_TRUE(VocabularyRescorer::wordTimings({}).empty());

  struct Case {
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, std::optional<Range>>> expected;
  };
  // Ranges are half-open indices into the token list. A blank inside a word breaks the run, so the
  // word keeps its text but has no range; a skipped token before the word does no harm. A leading
  // space starts a word just as the "▁" marker does, while "<unk>" counts as ordinary text.
  const std::vector<Case> cases = {
      {{"\u2581new", "<blank>", "york"}, {{"newyork", std::nullopt}}},
      {{"\u2581new", "york"}, {{"newyork", Range{0, 2}}}},
      {{"<pad>", "\u2581hi"}, {{"hi", Range{1, 2}}}},
      {{"\u2581", "\u2581"}, {}},
      {{"\u2581", "<blank>", "york"}, {{"york", Range{2, 3}}}},
      {{"\u2581a", " b", "c", "", "\u2581d"},
       {{"a", Range{0, 1}}, {"bc", Range{1, 3}}, {"d", Range{4, 5}}}},
      {{"<unk>", "\u2581 x\t"}, {{"<unk>", Range{0, 1}}, {"x", Range{1, 2}}}},
  };
  for (const auto& c : cases) {
    const Words words = VocabularyRescorer::wordTimings(tokens(c.texts));
    ASSERT_EQ(words.size(), c.expected.size()) << c.texts.size();
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].word, c.expected[i].first);
      EXPECT_EQ(words[i].tokenRange, c.expected[i].second) << words[i].word;
    }
  }

  auto timed = tokens({"\u2581", "<blank>", "ac", "me", "\u2581co"});
  // A NaN confidence is passed over, so "acme" keeps 0.7 from its other token, and "co", which has
  // nothing but NaN, ends up with no confidence at all.
  timed[2].confidence = 0.7f;
  timed[3].confidence = std::numeric_limits<float>::quiet_NaN();
  timed[4].confidence = std::numeric_limits<float>::quiet_NaN();
  const Words words = VocabularyRescorer::wordTimings(timed);
  ASSERT_EQ(words.size(), 2u);
  // The word starts at its first token with text, not at the bare marker before it.
  EXPECT_DOUBLE_EQ(words[0].startTime, timed[2].startTime);
  EXPECT_DOUBLE_EQ(words[0].endTime, timed[3].endTime);
  EXPECT_EQ(words[0].minConfidence, 0.7f);
  EXPECT_EQ(words[1].minConfidence, std::nullopt);
}

}  // namespace
}  // namespace drovan
