/*
 * Checks how competing replacements are chosen, how words are mapped to byte ranges in a text, and
 * how evidence about candidates is recorded. The selection tests build replacements with pending()
 * and hand selectReplacements a set of consumed words that it both reads and updates. Range
 * location is tested against hand-written cases and then against a slow reference that enumerates
 * placements. The evidence test feeds located ranges into its collector, so its byte ranges rely
 * on that step as well. The random tests use fixed seeds, so a failure repeats with the same
 * build.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>

#include "ASR/CustomVocabulary/ReplacementSelection.h"

namespace drovan::rescoring {
namespace {

using Range = VocabularyRescorer::Range;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;

// Builds a replacement whose comparison has already passed, so selection alone decides its fate.
// The similarity is stored both in the candidate and beside it, and the two must agree.
PendingReplacement pending(std::string term, float similarity, std::vector<std::int64_t> words,
                           std::optional<Range> acoustic = std::nullopt,
                           std::optional<Range> source = std::nullopt) {
  PendingReplacement p;
  p.candidate.vocabTerm = std::move(term);
  p.candidate.similarity = similarity;
  // The size is read before the next line moves the vector away. Swapping the two lines would lose
  // the span length, on which the ordering depends.
  p.candidate.spanLength = static_cast<std::int64_t>(words.size());
  p.candidate.spanIndices = std::move(words);
  p.result.shouldReplace = true;
  p.result.comparisonWasPerformed = true;
  p.result.acousticFrameRange = acoustic;
  p.result.sourceFrameRange = source;
  p.similarity = similarity;
  return p;
}

// Keeps the order of acceptance, so comparing the result checks the sort order as well as the
// choice.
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
  // The bucket numbers fit similarity times 20, rounded: 0.84 gives 16.8 and 0.86 gives 17.2, both
  // 17, while 0.875 gives 17.5 and 0.88 gives 17.6, both 18. In bucket 18 both spans are one word
  // long, so the higher similarity goes first.
  EXPECT_EQ(terms(accepted), (std::vector<std::string>{"a88", "b875", "short84", "long86"}));
  EXPECT_EQ(consumed, (std::set<std::int64_t>{0, 1, 2, 3, 4}));

  // Two terms over the same word: the first in order wins, the other finds its word taken.
  consumed.clear();
  accepted =
      selectReplacements({pending("Second", 0.7f, {1}), pending("First", 0.9f, {1})}, consumed);
  EXPECT_EQ(terms(accepted), (std::vector<std::string>{"First"}));
  // Words consumed before the call block replacements too.
  consumed = {5};
  // Word 4 is free, but one taken word is enough to reject the whole span.
  EXPECT_TRUE(selectReplacements({pending("X", 0.9f, {4, 5})}, consumed).empty());
}

TEST(ReplacementSelectionTest, SameTermForTheSameAudio) {
  std::set<std::int64_t> consumed;
  // Unanchored twins: the one sorted first keeps the audio.
  auto accepted = selectReplacements(
      {pending("Acme", 0.9f, {1}, Range{10, 20}), pending("ACME", 0.8f, {3}, Range{15, 25})},
      consumed);
  // The words 1 and 3 are disjoint, so the conflict is in the audio: frames 10 to 20 and 15 to 25
  // overlap. The terms count as the same although their letter case differs.
  EXPECT_EQ(terms(accepted), (std::vector<std::string>{"Acme"}));

  // The term heard inside its own words displaces the earlier claim and frees its words.
  consumed.clear();
  // The first was heard at frames 10 to 20 while its own words lie at 0 to 5. The second was heard
  // at 12 to 18, inside its own 10 to 20, and so wins despite a similarity of 0.6 against 0.9.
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
  // The second is anchored in its own words, as in the case above, but its word 2 is held by the
  // first, so the earlier claim stands.
  EXPECT_EQ(terms(accepted), (std::vector<std::string>{"Acme"}));
}

TEST(ReplacementSelectionTest, AcceptedReplacementsNeverShareAWord) {
  std::mt19937 random(7);
  const std::vector<std::string> vocabulary = {"Acme", "Corp", "Kafka"};
  for (int round = 0; round < 300; ++round) {
    std::vector<PendingReplacement> list;
    // Zero to seven replacements, so the empty list is covered too.
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      // Few starting words, frames and terms are used on purpose, so that replacements collide
      // often over both words and audio.
      const std::int64_t first = random() % 6;
      std::vector<std::int64_t> words;
      // The bound is drawn anew on each pass. The first word always enters, the second when the
      // draw is at least 1 and the third when it is 2, so a span has one to three consecutive
      // words.
      for (std::int64_t w = first; w < first + 1 + static_cast<std::int64_t>(random() % 3); ++w) {
        words.push_back(w);
      }
      const std::int64_t frame = random() % 30;
      std::optional<Range> acoustic, source;
      if (random() % 4)
        acoustic = Range{frame, frame + 1 + static_cast<std::int64_t>(random() % 8)};
      // When both ranges are present the acoustic one lies inside the source one: it starts at
      // frame and ends at frame + 8 at the latest. Such replacements are anchored and can displace
      // others. The source may start below zero.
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
    // Equality also shows that displaced replacements gave their words back, since a leftover word
    // would be in consumed but not in seen.
    EXPECT_EQ(seen, consumed);
  }
}

// Ranges are half-open byte offsets, one entry per word. Placement is all or nothing: if the words
// fit in no way or in more than one, every entry is absent, even for words whose own position is
// clear.
TEST(ReplacementSelectionTest, LocateWordUTF8Ranges) {
  using Ranges = std::vector<std::optional<Range>>;
  EXPECT_TRUE(locateWordUTF8Ranges("text", {}).empty());
  // One empty word makes the whole list absent, including the "a" that could be found.
  EXPECT_EQ(locateWordUTF8Ranges("a b", {"a", ""}), (Ranges{std::nullopt, std::nullopt}));
  EXPECT_EQ(locateWordUTF8Ranges("Hello, world.", {"Hello,", "world."}),
            (Ranges{Range{0, 5}, Range{7, 12}}));
  // Curly quotes and the full stop stay outside the range.
  EXPECT_EQ(locateWordUTF8Ranges("say \u201CAcme\u201D.", {"say", "\u201CAcme\u201D."}),
            (Ranges{Range{0, 3}, Range{7, 11}}));
  // A dash that fits either of two dashes: no single placement.
  EXPECT_EQ(locateWordUTF8Ranges("a - - b", {"a", "-", "b"}),
            (Ranges{std::nullopt, std::nullopt, std::nullopt}));
  // Two ways into the same later state are still two placements of the first dash.
  EXPECT_EQ(locateWordUTF8Ranges("- - = c", {"-", "=", "c"}),
            (Ranges{std::nullopt, std::nullopt, std::nullopt}));
  // Letters that belong to no word.
  EXPECT_EQ(locateWordUTF8Ranges("a x b", {"a", "b"}), (Ranges{std::nullopt, std::nullopt}));
  // Leftover letters after the last word count just as those between words do.
  EXPECT_EQ(locateWordUTF8Ranges("a b x", {"a", "b"}), (Ranges{std::nullopt, std::nullopt}));
  // A word of punctuation only has no content to point at; case is literal.
  EXPECT_EQ(locateWordUTF8Ranges("a \u201C\u201D b", {"a", "\u201C\u201D", "b"}),
            (Ranges{Range{0, 1}, std::nullopt, Range{9, 10}}));
  EXPECT_EQ(locateWordUTF8Ranges("A b", {"a", "b"}), (Ranges{std::nullopt, std::nullopt}));
  // The "ë" takes two bytes, so the first word ends at 6 and "$5" covers 7 to 9. The dollar sign
  // is content and is not trimmed.
  EXPECT_EQ(locateWordUTF8Ranges("Zo\u00EB's $5", {"Zo\u00EB's", "$5"}),
            (Ranges{Range{0, 6}, Range{7, 9}}));
  // The curly apostrophe is part of the word; the comparison is literal, so a decomposed
  // "é" does not find the precomposed one.
  EXPECT_EQ(locateWordUTF8Ranges("\u201Cit\u2019s\u201D.", {"\u201Cit\u2019s\u201D."}),
            (Ranges{Range{3, 9}}));
  EXPECT_EQ(locateWordUTF8Ranges("Caf\u00E9", {"Cafe\u0301"}), (Ranges{std::nullopt}));
}

// Renders ranges as text, so that a failed comparison shows which word differs.
std::string describe(const std::vector<std::optional<Range>>& ranges) {
  std::string text;
  for (const auto& r : ranges) {
    text += r ? "[" + std::to_string(r->lowerBound) + "," + std::to_string(r->upperBound) + ") "
              : "absent ";
  }
  return text;
}

// Every placement of the words, enumerated without any pruning, over texts made of a small
// alphabet whose character classes the test knows: letters and digits (é among them), the
// content symbols "-", "." and "’", and the marks the trimming removes.
class BruteForcePlacements {
 public:
  BruteForcePlacements(std::vector<std::string> characters, std::vector<std::string> words)
      : characters_(std::move(characters)), words_(std::move(words)) {
    offsets_.push_back(0);
    for (const auto& c : characters_) {
      offsets_.push_back(offsets_.back() + static_cast<std::int64_t>(c.size()));
      text_ += c;
    }
  }

  // Call this once per object. The placements are not cleared, so a second call would add the same
  // ones again and make a unique placement look ambiguous.
  std::vector<std::optional<Range>> expectedRanges() {
    std::vector<std::optional<Range>> ranges(words_.size());
    if (std::any_of(words_.begin(), words_.end(), [](const auto& w) { return w.empty(); })) {
      return ranges;
    }
    std::vector<std::pair<std::size_t, std::size_t>> path;
    place(0, 0, path);
    if (placements_.size() != 1) return ranges;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      // Even in a unique placement a word can come out absent, when trimming leaves nothing to
      // point at.
      ranges[i] = trimmed(placements_[0][i].first, placements_[0][i].second);
    }
    return ranges;
  }

  const std::string& text() const { return text_; }
  // Zero until expectedRanges() has run, and also after it if a word was empty, because the search
  // is then skipped.
  std::size_t placementCount() const { return placements_.size(); }

 private:
  // "é" is two bytes long and needs its own test. The cast keeps a negative char from reaching
  // std::isalnum, where it would be undefined behaviour.
  static bool isLetterOrNumber(const std::string& c) {
    return c == "\u00E9" || (c.size() == 1 && std::isalnum(static_cast<unsigned char>(c[0])));
  }
  // Wider than letters and digits: these symbols may begin or end a range, yet they do not count
  // as leftover text when a placement skips them.
  static bool isContent(const std::string& c) {
    return isLetterOrNumber(c) || c == "-" || c == "." || c == "\u2019";
  }
  // Covers the half-open stretch from `from` to `to`. Dashes and other symbols may be skipped,
  // which is why a word "-" can fit either dash of "a - - b".
  bool contentBetween(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
      if (isLetterOrNumber(characters_[i])) return true;
    }
    return false;
  }
  // Character index where `word` ends when it is spelled at character `start`.
  std::optional<std::size_t> spelledAt(const std::string& word, std::size_t start) const {
    std::string spelled;
    // Compares after whole characters, so a word cannot end inside a multi-byte one. The loop
    // stops once the spelled text is as long as the word.
    for (std::size_t i = start; i < characters_.size() && spelled.size() < word.size(); ++i) {
      spelled += characters_[i];
      if (spelled == word) return i + 1;
    }
    return std::nullopt;
  }
  // Depth-first search with path as a stack of the words placed so far. For "a - - b" and the
  // words "a", "-", "b", the dash fits at character 2 or 4 and "b" at 6, which gives two
  // placements.
  void place(std::size_t wordIndex, std::size_t cursor,
             std::vector<std::pair<std::size_t, std::size_t>>& path) {
    if (wordIndex == words_.size()) {
      // A full path counts only if no letter or digit is left after the last word. The path is
      // copied because the callers go on changing it.
      if (!contentBetween(cursor, characters_.size())) placements_.push_back(path);
      return;
    }
    for (std::size_t start = cursor; start < characters_.size(); ++start) {
      // Once a letter has been skipped, each later start would skip it as well, so the search can
      // stop here.
      if (contentBetween(cursor, start)) break;
      if (auto end = spelledAt(words_[wordIndex], start)) {
        path.emplace_back(start, *end);
        place(wordIndex + 1, *end, path);
        // Takes the word off again so that the next start begins from the same path.
        path.pop_back();
      }
    }
  }
  // Strips quotes from the front, and quotes, full stops and commas from the back. A full stop
  // goes at the end only, so ".a" keeps it while "." alone trims to nothing.
  std::optional<Range> trimmed(std::size_t start, std::size_t end) const {
    const auto opening = [](const std::string& c) { return c == "\"" || c == "\u201C"; };
    const auto closing = [](const std::string& c) {
      return c == "\"" || c == "\u201D" || c == "." || c == ",";
    };
    while (start < end && opening(characters_[start])) ++start;
    while (end > start && closing(characters_[end - 1])) --end;
    // What remains must begin and end with content. "a!" is absent, because "!" is neither trimmed
    // nor content.
    if (start >= end || !isContent(characters_[start]) || !isContent(characters_[end - 1])) {
      return std::nullopt;
    }
    return Range{offsets_[start], offsets_[end]};
  }

  std::vector<std::string> characters_;
  std::vector<std::string> words_;
  // Has one entry more than characters_, the last being the text's length, so that an end index
  // just past the last character can be converted.
  std::vector<std::int64_t> offsets_;
  std::string text_;
  // One entry per complete placement, holding a half-open pair of character indices for each word.
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> placements_;
};

TEST(ReplacementSelectionTest, LocatedRangesAgreeWithEveryPlacementEnumerated) {
  const std::vector<std::string> alphabet = {"a", "b",  "A",      "1",      "\u00E9", "-", ".",
                                             ",", "\"", "\u201C", "\u201D", "\u2019", "!", " "};
  std::mt19937 random(2024);
  int unique = 0, ambiguous = 0, none = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> characters;
    const int length = 1 + static_cast<int>(random() % 10);
    for (int i = 0; i < length; ++i) {
      if (round % 2 == 0) {
        // Whole pieces between spaces, dashes among them, so that placements multiply.
        static const std::vector<std::vector<std::string>> pieces = {
            {"-"}, {"-"}, {"a"}, {"b", "."}, {"\u201C", "a", "\u201D"}, {"-", "-"}};
        // The separator goes between pieces only, so the text neither starts nor ends with a space
        // in these rounds.
        if (i > 0) characters.push_back(" ");
        // The single dash is listed twice and is drawn a third of the time.
        const auto& piece = pieces[random() % pieces.size()];
        characters.insert(characters.end(), piece.begin(), piece.end());
        continue;
      }
      // Spaces and dashes often, so that words repeat.
      const auto pick = random() % 20;
      // A quarter of the draws give a space and a quarter a dash. The other half pick evenly from
      // the alphabet, which holds both again.
      characters.push_back(pick < 5 ? " " : pick < 10 ? "-" : alphabet[random() % alphabet.size()]);
    }
    // The words: the text split at spaces, sometimes changed so that it no longer fits.
    std::vector<std::string> words;
    std::string current;
    for (const auto& c : characters) {
      if (c == " ") {
        // Neighbouring spaces must not produce an empty word, since that would make all ranges
        // absent and hide the case being tested.
        if (!current.empty()) words.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
    if (!current.empty()) words.push_back(current);
    // Draws 4 and 5 leave the words as they are, so about a third of the rounds keep the exact
    // split.
    switch (random() % 6) {
      case 0:
        // The check for an empty list also avoids taking a remainder by zero.
        if (!words.empty()) words.erase(words.begin() + random() % words.size());
        break;
      case 1:
        // There is one more place to insert than there are words, so the dash can also land at the
        // end.
        words.insert(words.begin() + (words.empty() ? 0 : random() % (words.size() + 1)), "-");
        break;
      case 2:
        // The first six entries are letters, a digit and the dash, so the new word is not a bare
        // quote, comma or space.
        if (!words.empty()) words[random() % words.size()] = alphabet[random() % 6];
        break;
      case 3: {
        // One dash fewer than the text has: the others can take its place.
        const auto dash = std::find(words.begin(), words.end(), "-");
        if (dash != words.end()) words.erase(dash);
        break;
      }
      default:
        break;
    }
    BruteForcePlacements brute(characters, words);
    const auto expected = brute.expectedRanges();
    EXPECT_EQ(describe(locateWordUTF8Ranges(brute.text(), words)), describe(expected))
        << "text '" << brute.text() << "', " << words.size() << " words";
    // Read after expectedRanges(), which fills the placements; before it the count would be zero.
    const std::size_t count = brute.placementCount();
    (count == 1 ? unique : count == 0 ? none : ambiguous) += 1;
  }
  // Every kind of outcome was exercised in earnest.
  EXPECT_GT(unique, 300);
  EXPECT_GT(ambiguous, 100);
  EXPECT_GT(none, 100);
}

TEST(ReplacementSelectionTest, ContentCharactersAndSubstrings) {
  EXPECT_TRUE(isContentCharacter("a"));
  EXPECT_TRUE(isContentCharacter("7"));
  EXPECT_TRUE(isContentCharacter("@"));
  EXPECT_TRUE(isContentCharacter("$"));
  EXPECT_TRUE(isContentCharacter("+"));
  // The argument is one character as a reader sees it, here a letter followed by its combining
  // mark.
  EXPECT_TRUE(isContentCharacter("e\u0301"));
  EXPECT_FALSE(isContentCharacter("!"));
  EXPECT_FALSE(isContentCharacter("\u201D"));
  EXPECT_FALSE(isContentCharacter(" "));

  // Offsets are bytes. "é" fills bytes 3 and 4, so an end of 5 falls after it and an end of 4
  // would split it.
  EXPECT_EQ(substring("caf\u00E9 x", 0, 5), "caf\u00E9");
  EXPECT_EQ(substring("caf\u00E9 x", 0, 4), std::nullopt);  // inside é
  EXPECT_EQ(substring("abc", 2, 1), std::nullopt);
  EXPECT_EQ(substring("abc", -1, 1), std::nullopt);
  EXPECT_EQ(substring("abc", 1, 4), std::nullopt);
  // An empty range at the very end is valid and gives an empty string, unlike the reversed,
  // negative and overlong ranges above.
  EXPECT_EQ(substring("abc", 3, 3), "");
}

TEST(ReplacementSelectionTest, EvidenceRecordsAndOutcomes) {
  // A collector left at its defaults records nothing, and recordEvidence then returns no index.
  EvidenceCollector off;
  CTCMatchCandidate candidate;
  candidate.originalPhrase = "acne corp";
  candidate.vocabTerm = "AcmeCorp";
  candidate.spanIndices = {1, 2};
  candidate.spanLength = 2;
  candidate.similarity = 0.8f;
  candidate.spanStartTime = 0.5;
  // Not a number stands in for an unknown time, and the negative infinity below for an unusable
  // score. Both must turn up as absent values in the record.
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
  // The ranges are indexed by base word, so they have to be computed from the same text and words
  // that the collector holds.
  on.wordUTF8Ranges = locateWordUTF8Ranges(*on.baseText, on.baseWords);
  // The returned value is the record's position in candidates, the same index that
  // finalizeEvidenceOutcomes takes further down.
  EXPECT_EQ(recordEvidence(candidate, passed, on), 0);
  CTCMatchResult notCompared;
  notCompared.reason = "No tokenizer available";
  // The indices 3 and 1 are not a rising run of neighbours, so no single word range describes
  // them. The record then falls back to {0, 0} and has no text range.
  candidate.spanIndices = {3, 1};
  EXPECT_EQ(recordEvidence(candidate, notCompared, on), 1);
  ASSERT_EQ(on.candidates.size(), 2u);

  const auto& first = on.candidates[0];
  EXPECT_EQ(first.wordRange, (Range{1, 3}));
  // "acne" starts at byte 4 and "corp" ends at 13. The range spans both words and leaves out the
  // comma.
  EXPECT_EQ(first.baseTextUTF8Range, (Range{4, 13}));
  EXPECT_EQ(first.rawOriginalCTCScore, std::nullopt);
  EXPECT_EQ(first.startTime, 0.5);
  EXPECT_EQ(first.endTime, std::nullopt);
  EXPECT_TRUE(first.comparisonPassed);
  EXPECT_EQ(first.legacyOutcome, Outcome::applied);
  // The original reason contains "-inf", so a fixed sentence takes its place when a score is not
  // finite.
  EXPECT_EQ(first.reason,
            "CTC comparison passed: one or more finite diagnostic scores were unavailable");
  const auto& second = on.candidates[1];
  EXPECT_EQ(second.wordRange, (Range{0, 0}));
  EXPECT_EQ(second.baseTextUTF8Range, std::nullopt);
  EXPECT_EQ(second.legacyOutcome, Outcome::unavailableEvidence);
  EXPECT_EQ(second.reason, "No tokenizer available");

  // Records whose comparison passed start out as applied. With no accepted index they become
  // superseded, while a candidate that was not compared keeps its outcome.
  finalizeEvidenceOutcomes(on.candidates, {});
  EXPECT_EQ(on.candidates[0].legacyOutcome, Outcome::supersededByOverlap);
  EXPECT_EQ(on.candidates[1].legacyOutcome, Outcome::unavailableEvidence);
  // Naming index 0 turns the superseded record back into an applied one, so the outcome is worked
  // out afresh on each call.
  finalizeEvidenceOutcomes(on.candidates, {0});
  EXPECT_EQ(on.candidates[0].legacyOutcome, Outcome::applied);
}

}  // namespace
}  // namespace drovan::rescoring
