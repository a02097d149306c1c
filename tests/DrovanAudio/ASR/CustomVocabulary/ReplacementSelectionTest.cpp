#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "CustomVocabulary/ReplacementSelection.h"

namespace drovan::rescoring {
namespace {

using Range = VocabularyRescorer::Range;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;

PendingReplacement pending(std::string term, float similarity, std::vector<std::int64_t> words,
                           std::optional<Range> acoustic = std::nullopt,
                           std::optional<Range> source = std::nullopt) {
  PendingReplacement p;
  p.candidate.vocabTerm = std::move(term);
  p.candidate.similarity = similarity;
  p.candidate.spanLength = static_cast<std::int64_t>(words.size());
  p.candidate.spanIndices = std::move(words);
  p.result.shouldReplace = true;
  p.result.comparisonWasPerformed = true;
  p.result.acousticFrameRange = acoustic;
  p.result.sourceFrameRange = source;
  p.similarity = similarity;
  return p;
}

std::vector<std::string> terms(const std::vector<PendingReplacement>& accepted) {
  std::vector<std::string> result;
  for (const auto& p : accepted) result.push_back(p.candidate.vocabTerm);
  return result;
}

TEST(ReplacementSelectionTest, OrderByBucketThenSpanThenSimilarity) {
  std::set<std::int64_t> consumed;
  // 0.84 and 0.86 share bucket 17, so the shorter span goes first; 0.875 and 0.88 are 18.
  auto accepted =
      selectReplacements({pending("long86", 0.86f, {0, 1}), pending("short84", 0.84f, {2}),
                          pending("b875", 0.875f, {3}), pending("a88", 0.88f, {4})},
                         consumed);
  EXPECT_EQ(terms(accepted), (std::vector<std::string>{"a88", "b875", "short84", "long86"}));
  EXPECT_EQ(consumed, (std::set<std::int64_t>{0, 1, 2, 3, 4}));

  // Two terms over the same word: the first in order wins, the other finds its word taken.
  consumed.clear();
  accepted =
      selectReplacements({pending("Second", 0.7f, {1}), pending("First", 0.9f, {1})}, consumed);
  EXPECT_EQ(terms(accepted), (std::vector<std::string>{"First"}));
  // Words consumed before the call block replacements too.
  consumed = {5};
  EXPECT_TRUE(selectReplacements({pending("X", 0.9f, {4, 5})}, consumed).empty());
}

TEST(ReplacementSelectionTest, SameTermForTheSameAudio) {
  std::set<std::int64_t> consumed;
  // Unanchored twins: the one sorted first keeps the audio.
  auto accepted = selectReplacements(
      {pending("Acme", 0.9f, {1}, Range{10, 20}), pending("ACME", 0.8f, {3}, Range{15, 25})},
      consumed);
  EXPECT_EQ(terms(accepted), (std::vector<std::string>{"Acme"}));

  // The term heard inside its own words displaces the earlier claim and frees its words.
  consumed.clear();
  accepted = selectReplacements({pending("Acme", 0.9f, {1}, Range{10, 20}, Range{0, 5}),
                                 pending("acme", 0.6f, {3}, Range{12, 18}, Range{10, 20})},
                                consumed);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].candidate.spanIndices, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(consumed, (std::set<std::int64_t>{3}));

  // A displaced replacement's words may be taken by the one displacing it only when disjoint.
  consumed.clear();
  accepted = selectReplacements({pending("Acme", 0.9f, {1, 2}, Range{10, 20}),
                                 pending("acme", 0.6f, {2}, Range{12, 18}, Range{10, 20})},
                                consumed);
  EXPECT_EQ(terms(accepted), (std::vector<std::string>{"Acme"}));
}

TEST(ReplacementSelectionTest, AcceptedReplacementsNeverShareAWord) {
  std::mt19937 random(7);
  const std::vector<std::string> vocabulary = {"Acme", "Corp", "Kafka"};
  for (int round = 0; round < 300; ++round) {
    std::vector<PendingReplacement> list;
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      const std::int64_t first = random() % 6;
      std::vector<std::int64_t> words;
      for (std::int64_t w = first; w < first + 1 + static_cast<std::int64_t>(random() % 3); ++w) {
        words.push_back(w);
      }
      const std::int64_t frame = random() % 30;
      std::optional<Range> acoustic, source;
      if (random() % 4)
        acoustic = Range{frame, frame + 1 + static_cast<std::int64_t>(random() % 8)};
      if (random() % 2) source = Range{frame - static_cast<std::int64_t>(random() % 3), frame + 8};
      list.push_back(pending(vocabulary[random() % 3], static_cast<float>(random() % 100) / 100.0f,
                             words, acoustic, source));
    }
    std::set<std::int64_t> consumed;
    const auto accepted = selectReplacements(list, consumed);
    std::set<std::int64_t> seen;
    for (const auto& p : accepted) {
      for (std::int64_t w : p.candidate.spanIndices) {
        EXPECT_TRUE(seen.insert(w).second) << "round " << round;
      }
    }
    EXPECT_EQ(seen, consumed);
  }
}

TEST(ReplacementSelectionTest, LocateWordUTF8Ranges) {
  using Ranges = std::vector<std::optional<Range>>;
  EXPECT_TRUE(locateWordUTF8Ranges("text", {}).empty());
  EXPECT_EQ(locateWordUTF8Ranges("a b", {"a", ""}), (Ranges{std::nullopt, std::nullopt}));
  EXPECT_EQ(locateWordUTF8Ranges("Hello, world.", {"Hello,", "world."}),
            (Ranges{Range{0, 5}, Range{7, 12}}));
  // Curly quotes and the full stop stay outside the range.
  EXPECT_EQ(locateWordUTF8Ranges("say \u201CAcme\u201D.", {"say", "\u201CAcme\u201D."}),
            (Ranges{Range{0, 3}, Range{7, 11}}));
  // A dash that fits either of two dashes: no single placement.
  EXPECT_EQ(locateWordUTF8Ranges("a - - b", {"a", "-", "b"}),
            (Ranges{std::nullopt, std::nullopt, std::nullopt}));
  // Letters that belong to no word.
  EXPECT_EQ(locateWordUTF8Ranges("a x b", {"a", "b"}), (Ranges{std::nullopt, std::nullopt}));
  EXPECT_EQ(locateWordUTF8Ranges("a b x", {"a", "b"}), (Ranges{std::nullopt, std::nullopt}));
  // A word of punctuation only has no content to point at; case is literal.
  EXPECT_EQ(locateWordUTF8Ranges("a \u201C\u201D b", {"a", "\u201C\u201D", "b"}),
            (Ranges{Range{0, 1}, std::nullopt, Range{9, 10}}));
  EXPECT_EQ(locateWordUTF8Ranges("A b", {"a", "b"}), (Ranges{std::nullopt, std::nullopt}));
  EXPECT_EQ(locateWordUTF8Ranges("Zo\u00EB's $5", {"Zo\u00EB's", "$5"}),
            (Ranges{Range{0, 6}, Range{7, 9}}));
}

TEST(ReplacementSelectionTest, ContentCharactersAndSubstrings) {
  EXPECT_TRUE(isContentCharacter("a"));
  EXPECT_TRUE(isContentCharacter("7"));
  EXPECT_TRUE(isContentCharacter("@"));
  EXPECT_TRUE(isContentCharacter("$"));
  EXPECT_TRUE(isContentCharacter("+"));
  EXPECT_TRUE(isContentCharacter("e\u0301"));
  EXPECT_FALSE(isContentCharacter("!"));
  EXPECT_FALSE(isContentCharacter("\u201D"));
  EXPECT_FALSE(isContentCharacter(" "));

  EXPECT_EQ(substring("caf\u00E9 x", 0, 5), "caf\u00E9");
  EXPECT_EQ(substring("caf\u00E9 x", 0, 4), std::nullopt);  // inside é
  EXPECT_EQ(substring("abc", 2, 1), std::nullopt);
  EXPECT_EQ(substring("abc", -1, 1), std::nullopt);
  EXPECT_EQ(substring("abc", 1, 4), std::nullopt);
  EXPECT_EQ(substring("abc", 3, 3), "");
}

TEST(ReplacementSelectionTest, EvidenceRecordsAndOutcomes) {
  EvidenceCollector off;
  CTCMatchCandidate candidate;
  candidate.originalPhrase = "acne corp";
  candidate.vocabTerm = "AcmeCorp";
  candidate.spanIndices = {1, 2};
  candidate.spanLength = 2;
  candidate.similarity = 0.8f;
  candidate.spanStartTime = 0.5;
  candidate.spanEndTime = std::nan("");
  CTCMatchResult passed;
  passed.comparisonWasPerformed = true;
  passed.shouldReplace = true;
  passed.rawVocabularyCTCScore = -1.0f;
  passed.rawOriginalCTCScore = -std::numeric_limits<float>::infinity();
  passed.effectiveBoost = 3.0f;
  passed.reason = "CTC-vs-CTC (multi-word): 'AcmeCorp'=2.00 > 'acne corp'=-inf";
  EXPECT_EQ(recordEvidence(candidate, passed, off), std::nullopt);
  EXPECT_TRUE(off.candidates.empty());

  EvidenceCollector on;
  on.baseText = "the acne corp, today";
  on.baseWords = {"the", "acne", "corp,", "today"};
  on.wordUTF8Ranges = locateWordUTF8Ranges(*on.baseText, on.baseWords);
  EXPECT_EQ(recordEvidence(candidate, passed, on), 0);
  CTCMatchResult notCompared;
  notCompared.reason = "No tokenizer available";
  candidate.spanIndices = {3, 1};
  EXPECT_EQ(recordEvidence(candidate, notCompared, on), 1);
  ASSERT_EQ(on.candidates.size(), 2u);

  const auto& first = on.candidates[0];
  EXPECT_EQ(first.wordRange, (Range{1, 3}));
  EXPECT_EQ(first.baseTextUTF8Range, (Range{4, 13}));
  EXPECT_EQ(first.rawOriginalCTCScore, std::nullopt);
  EXPECT_EQ(first.startTime, 0.5);
  EXPECT_EQ(first.endTime, std::nullopt);
  EXPECT_TRUE(first.comparisonPassed);
  EXPECT_EQ(first.legacyOutcome, Outcome::applied);
  EXPECT_EQ(first.reason,
            "CTC comparison passed: one or more finite diagnostic scores were unavailable");
  const auto& second = on.candidates[1];
  EXPECT_EQ(second.wordRange, (Range{0, 0}));
  EXPECT_EQ(second.baseTextUTF8Range, std::nullopt);
  EXPECT_EQ(second.legacyOutcome, Outcome::unavailableEvidence);
  EXPECT_EQ(second.reason, "No tokenizer available");

  finalizeEvidenceOutcomes(on.candidates, {});
  EXPECT_EQ(on.candidates[0].legacyOutcome, Outcome::supersededByOverlap);
  EXPECT_EQ(on.candidates[1].legacyOutcome, Outcome::unavailableEvidence);
  finalizeEvidenceOutcomes(on.candidates, {0});
  EXPECT_EQ(on.candidates[0].legacyOutcome, Outcome::applied);
}

}  // namespace
}  // namespace drovan::rescoring
