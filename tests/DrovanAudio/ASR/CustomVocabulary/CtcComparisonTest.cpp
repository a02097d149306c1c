#include <gtest/gtest.h>

#include <cmath>

#include "ASR/CustomVocabulary/CtcComparison.h"
#include "ASR/CustomVocabulary/CtcTokenizer.h"
#include "RescoringFixtures.h"
#include "foundation/TemporaryDirectory.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using namespace drovan::testing;
using Range = VocabularyRescorer::Range;
using Config = VocabularyRescorer::Config;

Config fixedBoost(bool confidentGate = true) {
  return Config{false, 3, 1, 2.0f, 0.0f, 0.0f, true, confidentGate};
}

CTCMatchCandidate candidate(std::string phrase, std::string term, std::vector<std::int64_t> span,
                            const std::vector<VocabularyRescorer::WordTiming>& words,
                            float similarity) {
  CTCMatchCandidate c;
  c.origin = VocabularyRescorer::CandidateOrigin::termCentricSingleWord;
  c.originalPhrase = std::move(phrase);
  for (std::size_t start = 0, space = 0; start <= term.size(); start = space + 1) {
    space = std::min(term.find(' ', start), term.size());
    const auto ids = letterIds(foundation::lowercased(term.substr(start, space - start)));
    c.vocabTokens.insert(c.vocabTokens.end(), ids.begin(), ids.end());
  }
  c.vocabTerm = std::move(term);
  c.similarity = similarity;
  c.spanLength = static_cast<std::int64_t>(span.size());
  c.spanStartTime = words[static_cast<std::size_t>(span.front())].startTime;
  c.spanEndTime = words[static_cast<std::size_t>(span.back())].endTime;
  c.spanIndices = std::move(span);
  return c;
}

class CtcComparisonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeLetterTokenizer(dir.path());
    tokenizer.emplace(CtcTokenizer::load(dir.path()));
  }
  CtcComparison comparison(Config config = fixedBoost()) const {
    return CtcComparison(&*tokenizer, kLetterBlankId, config);
  }
  foundation::TemporaryDirectory dir;
  std::optional<CtcTokenizer> tokenizer;
};

TEST_F(CtcComparisonTest, TermHeardInTheAudioReplacesTheMisspelling) {
  const auto words = wordTimingsOf({{"the", 0.0, 0.4}, {"acne.", 1.0, 1.5}, {"plan", 1.6, 2.0}});
  const auto logProbs = LogProbBuilder(25).speak(letterIds("acme"), 10).matrix();
  const auto c = candidate("acne.", "ACME", {1}, words, 0.75f);
  const auto result = comparison().compareWithCTC(c, words, {}, logProbs, 0.1, 3.0f, 0.1);
  EXPECT_TRUE(result.comparisonWasPerformed);
  EXPECT_TRUE(result.shouldReplace);
  EXPECT_EQ(result.replacement, "ACME");
  EXPECT_EQ(result.effectiveBoost, 3.0f);
  ASSERT_TRUE(result.rawVocabularyCTCScore && result.rawOriginalCTCScore);
  EXPECT_GT(*result.rawVocabularyCTCScore, *result.rawOriginalCTCScore);
  EXPECT_EQ(result.boostedVocabScore, *result.rawVocabularyCTCScore + 3.0f);
  EXPECT_EQ(result.originalScore, *result.rawOriginalCTCScore);
  EXPECT_NE(result.reason.find("CTC-vs-CTC: 'ACME'="), std::string::npos) << result.reason;
  EXPECT_NE(result.reason.find(" > 'acne.'="), std::string::npos) << result.reason;
  EXPECT_EQ(result.acousticFrameRange, (Range{10, 15}));
  EXPECT_EQ(result.sourceFrameRange, (Range{10, 15}));

  // Without the boost the misspelling, spoken as it is written, keeps its place.
  const auto spokenAsWritten = LogProbBuilder(25).speak(letterIds("acne"), 10).matrix();
  const auto kept = comparison().compareWithCTC(c, words, {}, spokenAsWritten, 0.1, 0.0f, 0.1);
  EXPECT_FALSE(kept.shouldReplace);
  EXPECT_NE(kept.reason.find(" <= "), std::string::npos) << kept.reason;
}

TEST_F(CtcComparisonTest, WindowsAndMissingScores) {
  const auto words = wordTimingsOf({{"acne", 1.0, 1.5}, {"acme", 1.6, 2.0}});
  const auto logProbs = LogProbBuilder(25).speak(letterIds("acme"), 10).matrix();
  // Overlapping an exact spelling of the same term: no window, no score, keep.
  const CtcComparison::SpansByForm overlapping = {{"acme", {Range{0, 1}}}};
  auto result = comparison().compareWithCTC(candidate("acne", "ACME", {0}, words, 0.75f), words,
                                            overlapping, logProbs, 0.1, 3.0f, 0.1);
  EXPECT_FALSE(result.shouldReplace);
  EXPECT_EQ(result.rawVocabularyCTCScore, std::nullopt);
  EXPECT_EQ(result.acousticFrameRange, std::nullopt);
  EXPECT_NE(result.reason.find("'=-inf <= "), std::string::npos) << result.reason;

  // An original phrase too long for its window loses to a term that fits.
  auto tooLong = candidate("acneee", "ACME", {0}, words, 0.6f);
  tooLong.vocabTokens = letterIds("acme", false);
  result = comparison().compareWithCTC(tooLong, words, {}, logProbs, 0.1, 0.0f, 0.0);
  EXPECT_TRUE(result.shouldReplace);
  EXPECT_EQ(result.rawOriginalCTCScore, std::nullopt);
  EXPECT_EQ(result.originalScore, -std::numeric_limits<float>::infinity());

  // No tokenizer: nothing compared, the term's own tokens scored.
  const CtcComparison bare(nullptr, kLetterBlankId, fixedBoost());
  result = bare.compareWithCTC(candidate("acne", "ACME", {0}, words, 0.75f), words, {}, logProbs,
                               0.1, 3.0f, 0.1);
  EXPECT_FALSE(result.comparisonWasPerformed);
  EXPECT_FALSE(result.shouldReplace);
  EXPECT_EQ(result.reason, "No tokenizer available");
  EXPECT_EQ(result.replacement, "ACME");
  ASSERT_TRUE(result.rawVocabularyCTCScore);
  EXPECT_EQ(result.boostedVocabScore, *result.rawVocabularyCTCScore);
  EXPECT_EQ(result.effectiveBoost, std::nullopt);
}

TEST_F(CtcComparisonTest, ConfidentWordGate) {
  const auto logProbs = LogProbBuilder(25).speak(letterIds("acne"), 10).matrix();
  struct Case {
    float similarity;
    std::optional<float> confidence;
    bool gateOn;
    float expectedBoost;
  };
  const std::vector<Case> cases = {
      {0.6f, 0.995f, true, 0.0f},       {0.85f, 0.995f, true, 3.0f}, {0.6f, 0.98f, true, 3.0f},
      {0.6f, std::nullopt, true, 3.0f}, {0.6f, 0.995f, false, 3.0f},
  };
  for (const auto& c : cases) {
    const auto words = wordTimingsOf({{"axne", 1.0, 1.5, c.confidence}});
    const auto result = comparison(fixedBoost(c.gateOn))
                            .compareWithCTC(candidate("axne", "ACME", {0}, words, c.similarity),
                                            words, {}, logProbs, 0.1, 3.0f, 0.1);
    EXPECT_EQ(result.effectiveBoost, c.expectedBoost) << c.similarity;
  }
}

TEST_F(CtcComparisonTest, AdjacentExactMatchClipsTheWindowAndWithholdsTheBoost) {
  // "Corp" is spelled exactly right after the one-word span, 50 ms later; frames of 125 ms.
  const auto words = wordTimingsOf({{"acne", 1.0, 1.4}, {"corp", 1.45, 1.8}});
  const CtcComparison::SpansByForm spans = {{"corp", {Range{1, 2}}}};
  auto c = candidate("acne", "Acme Corp", {0}, words, 0.6f);
  // Span frames 8 - 2 ..< 11 + 2, pulled back to the frame where "corp" starts.
  EXPECT_EQ(CtcComparison::acousticFrameWindow(c, words, spans, 25, 0.125, 0.25),
            (CtcComparison::FrameWindow{6, 11, true}));
  // A word in between: the window is still clipped, but the match no longer touches.
  const auto apart = wordTimingsOf({{"acne", 1.0, 1.4}, {"uh", 1.41, 1.44}, {"corp", 1.45, 1.8}});
  EXPECT_EQ(
      CtcComparison::acousticFrameWindow(c, apart, {{"corp", {Range{2, 3}}}}, 25, 0.125, 0.25),
      (CtcComparison::FrameWindow{6, 11, false}));
  // A span that already ends with the form is not clipped by it.
  auto withCorp = candidate("acne corp", "Acme Corp", {0, 1}, words, 0.8f);
  EXPECT_EQ(CtcComparison::acousticFrameWindow(withCorp, words, spans, 25, 0.125, 0.25),
            (CtcComparison::FrameWindow{6, 16, false}));

  const auto logProbs = LogProbBuilder(25).speak(letterIds("acme"), 6).matrix();
  auto result = comparison().compareWithCTC(c, words, spans, logProbs, 0.125, 3.0f, 0.25);
  EXPECT_EQ(result.effectiveBoost, 0.0f);
  // A near-exact variant keeps its boost.
  c.similarity = 1.0f;
  result = comparison().compareWithCTC(c, words, spans, logProbs, 0.125, 3.0f, 0.25);
  EXPECT_EQ(result.effectiveBoost, 3.0f);
}

TEST_F(CtcComparisonTest, GateTestsAndEvidenceReasons) {
  const auto words = wordTimingsOf({{"acme's", 0, 1, 0.999f}, {"x", 1, 2, 0.99f}, {"y", 2, 3}});
  auto c = candidate("Acme\u2019s", "ACME", {0}, words, 0.5f);
  EXPECT_TRUE(CtcComparison::isNearExactVariant(c));
  EXPECT_TRUE(CtcComparison::isCloseSpelling(c));
  c.originalPhrase = "acne";
  EXPECT_TRUE(CtcComparison::isNearExactVariant(c));
  EXPECT_FALSE(CtcComparison::isCloseSpelling(c));
  c.originalPhrase = "akmee";
  c.matchedAlias = "akme";
  EXPECT_TRUE(CtcComparison::isCloseSpelling(c));
  c.originalPhrase = "axnx";
  EXPECT_FALSE(CtcComparison::isNearExactVariant(c));

  EXPECT_TRUE(CtcComparison::allWordsConfident(candidate("a b", "T", {0, 1}, words, 0), words));
  EXPECT_FALSE(CtcComparison::allWordsConfident(candidate("b c", "T", {1, 2}, words, 0), words));
  CTCMatchCandidate outside = c;
  outside.spanIndices = {5};
  EXPECT_FALSE(CtcComparison::allWordsConfident(outside, words));
  outside.spanIndices.clear();
  EXPECT_FALSE(CtcComparison::allWordsConfident(outside, words));

  EXPECT_EQ(CtcComparison::evidenceReason("CTC-vs-CTC: 'A'=1.00 > 'b'=-inf", false, false),
            "CTC comparison unavailable: required finite score evidence was missing");
  EXPECT_EQ(CtcComparison::evidenceReason("x <= y", true, true),
            "CTC comparison passed: one or more finite diagnostic scores were unavailable");
  EXPECT_EQ(CtcComparison::evidenceReason("x <= y", true, false),
            "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
  EXPECT_EQ(CtcComparison::evidenceReason("No tokenizer available", false, false),
            "No tokenizer available");
}

// Frames that are blank with certainty except where the given tokens are spoken, with
// certainty too: every alignment that fits scores exactly 0, every token forced into a frame
// that does not hold it -30.
CtcComparison::Matrix certainFrames(std::size_t frames, const std::vector<int>& spoken,
                                    std::size_t firstFrame) {
  CtcComparison::Matrix rows(frames, std::vector<float>(kLetterVocabularySize, -30.0f));
  for (auto& row : rows) row[kLetterBlankId] = 0.0f;
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    auto& row = rows[firstFrame + i];
    row[kLetterBlankId] = -30.0f;
    row[static_cast<std::size_t>(spoken[i])] = 0.0f;
  }
  return rows;
}

TEST_F(CtcComparisonTest, TermTokensChosenAmongEncodings) {
  const auto words = wordTimingsOf({{"acne", 1.0, 1.5}});
  const auto scored = [&](std::string phrase, std::string term, std::vector<int> termTokens,
                          const CtcComparison::Matrix& logProbs, double margin = 0.0) {
    auto c = candidate(std::move(phrase), std::move(term), {0}, words, 0.75f);
    c.vocabTokens = std::move(termTokens);
    return comparison().compareWithCTC(c, words, {}, logProbs, 0.1, 3.0f, margin);
  };
  // Spoken without the word-boundary piece: the unmarked encoding wins over the term's own
  // marked tokens, which must put "▁" where it was not said ((-30 + 0) / 5 = -6).
  auto result =
      scored("acne", "acme", letterIds("acme"), certainFrames(25, letterIds("acme", false), 10));
  EXPECT_EQ(result.rawVocabularyCTCScore, 0.0f);
  EXPECT_EQ(result.acousticFrameRange, (Range{10, 14}));
  // Spoken with it, both encodings score exactly 0: the tie keeps the term's own tokens,
  // whose alignment starts at the "▁" frame.
  result = scored("acne", "acme", letterIds("acme"), certainFrames(25, letterIds("acme"), 10));
  EXPECT_EQ(result.rawVocabularyCTCScore, 0.0f);
  EXPECT_EQ(result.acousticFrameRange, (Range{10, 15}));

  // A term written as it is replaced is scored with its own tokens even with a tokenizer at
  // hand, here a spelling the tokenizer would never give it.
  const auto akme = certainFrames(25, letterIds("akme"), 10);
  result = scored("acne", "ACME", letterIds("akme"), akme);
  EXPECT_EQ(result.rawVocabularyCTCScore, 0.0f);
  EXPECT_EQ(result.acousticFrameRange, (Range{10, 15}));
  // The original's "c" and "n" fall on the "k" and "m" frames: (-30 - 30) / 5.
  EXPECT_EQ(result.reason, "CTC-vs-CTC: 'ACME'=3.00 > 'acne'=-12.00");
  // A possessive replacement is a different text: the tokenizer encodes it, and the term's
  // own tokens play no part: "c" falls on the "k" frame and "'s" on blanks, 3 of 7 tokens.
  result = scored("acne's", "ACME", letterIds("akme"), akme, 0.3);
  EXPECT_EQ(result.replacement, "ACME's");
  EXPECT_EQ(result.rawVocabularyCTCScore, -90.0f / 7.0f);
  EXPECT_EQ(result.reason, "CTC-vs-CTC: 'ACME's'=-9.86 > 'acne's'=-17.14");

  // Two words: only "n" against the spoken "m" costs the original, -30 over 10 tokens.
  const auto two = wordTimingsOf({{"acne", 1.0, 1.5}, {"corp", 1.5, 2.0}});
  auto spoken = letterIds("acme");
  for (int id : letterIds("corp")) spoken.push_back(id);
  result = comparison().compareWithCTC(candidate("acne corp", "Acme Corp", {0, 1}, two, 0.8f), two,
                                       {}, certainFrames(25, spoken, 10), 0.1, 3.0f, 0.0);
  EXPECT_EQ(result.reason, "CTC-vs-CTC (multi-word): 'Acme Corp'=3.00 > 'acne corp'=-3.00");
}

TEST(CtcComparisonFrames, FrameOfSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(CtcComparison::frameOf(1.26, 0.1), 12);
  EXPECT_EQ(CtcComparison::frameOf(-0.05, 0.1), 0);
  EXPECT_EQ(CtcComparison::frameOf(1e300, 0.1), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(CtcComparison::frameOf(-1e300, 0.1), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(CtcComparison::frameOf(std::nan(""), 0.1), 0);
}

}  // namespace
}  // namespace drovan
