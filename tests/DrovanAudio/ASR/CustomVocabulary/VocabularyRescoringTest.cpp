/*
 * Runs rescoring from transcript to finished text on made-up log-probabilities, so no network is
 * needed. The fixture writes a letter tokenizer to a temporary folder and builds a rescorer on it,
 * and LogProbBuilder speaks chosen letters from a chosen frame. The same transcript, timings and
 * frames then go through ctcTokenRescore for the text and ctcTokenEvaluateCandidates for the
 * evidence, and the two must agree. Frames last 0.1 s, so a word at 1.0 s has to be spoken from
 * frame 10. The remaining tests cover the candidate probe, the mapping of a detection to words,
 * and a missing tokenizer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "ASR/CustomVocabulary/CtcTokenizer.h"
#include "ASR/CustomVocabulary/SpotterRescuePass.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"
#include "ASR/Types/TokenTiming.h"
#include "RescoringFixtures.h"
#include "foundation/TemporaryDirectory.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using namespace drovan::testing;
using Config = VocabularyRescorer::Config;
using Outcome = VocabularyRescorer::LegacyApplicationOutcome;

// Adaptation is off, so the boost a test passes in applies unchanged whatever the length of the
// term.
Config withRescue(bool enabled) { return Config{false, 3, 1, 2.0f, 0.0f, 0.0f, enabled, true}; }

class VocabularyRescoringTest : public ::testing::Test {
 protected:
  // Term ids come from the lower-cased text through letterIds, which also supplies the ids the
  // tests speak. That is why "ACME" is heard when "acme" is spoken.
  VocabularyRescorer rescorer(std::vector<std::string> texts, Config config = withRescue(false)) {
    // This must come before create, which throws when the folder has no tokenizer.
    writeLetterTokenizer(dir.path());
    CustomVocabularyContext vocabulary;
    for (const auto& text : texts) {
      std::string lower;
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF.
      for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt,
                                    letterIds(lower));
    }
    // The spotter gets empty models, which is enough because the tests hand in the
    // log-probabilities themselves.
    return VocabularyRescorer::create(CtcKeywordSpotter(CtcModels{}, kLetterBlankId),
                                      std::move(vocabulary), config, dir.path());
  }

  // "the acne plan": the middle word from 1.0 s to 1.5 s, frames of 0.1 s.
  std::vector<TokenTiming> tokens() const {
    // "acne" is spread over two tokens, so token positions and word positions differ from there
    // on.
    return {{"\u2581the", 0, 0.2, 0.6, 0.9f},
            {"\u2581ac", 1, 1.0, 1.2, 0.9f},
            {"ne", 2, 1.2, 1.5, 0.9f},
            {"\u2581plan", 3, 1.6, 2.0, 0.9f}};
  }

  foundation::TemporaryDirectory dir;
};

TEST_F(VocabularyRescoringTest, ReplacesTheMisspellingTheAudioContradicts) {
  const auto rescorer_ = rescorer({"ACME"});
  // 25 frames cover 2.5 s, and frame 10 is 1.0 s, where "acne" starts.
  const auto logProbs = LogProbBuilder(25).speak(letterIds("acme"), 10).matrix();
  const auto output =
      rescorer_.ctcTokenRescore("the  acne plan", tokens(), logProbs, 0.1, 3.0f, 0.1, 0.52f);
  EXPECT_EQ(output.text, "the ACME plan");
  EXPECT_TRUE(output.wasModified);
  // This stays empty although a term was applied, so it is no record of the replacements.
  EXPECT_TRUE(output.detectedTerms.empty());
  ASSERT_EQ(output.replacements.size(), 1u);
  EXPECT_EQ(output.replacements[0].originalWord, "acne");
  EXPECT_EQ(output.replacements[0].replacementWord, "ACME");
  EXPECT_TRUE(output.replacements[0].shouldReplace);

  const auto evidence = rescorer_.ctcTokenEvaluateCandidates("the  acne plan", tokens(), logProbs,
                                                             0.1, 3.0f, 0.1, 0.52f);
  EXPECT_EQ(evidence.baseWords, (std::vector<std::string>{"the", "acne", "plan"}));
  ASSERT_FALSE(evidence.candidates.empty());
  EXPECT_EQ(evidence.candidates[0].basePhrase, "acne");
  EXPECT_EQ(evidence.candidates[0].legacyOutcome, Outcome::applied);
  // The range counts bytes in the text as passed in: "the" and two spaces fill 0 to 4, which puts
  // "acne" at 5 up to, but not including, 9.
  EXPECT_EQ(evidence.candidates[0].baseTextUTF8Range, (VocabularyRescorer::Range{5, 9}));
  EXPECT_EQ(evidence.candidates[0].tokenRange, (VocabularyRescorer::Range{1, 3}));

  // Heard as written and without a boost, the word stays; the text is rebuilt all the same.
  const auto asWritten = LogProbBuilder(25).speak(letterIds("acne"), 10).matrix();
  // With a boost of zero the acoustic scores alone decide; a positive one would favour the term.
  const auto kept =
      rescorer_.ctcTokenRescore("the  acne plan", tokens(), asWritten, 0.1, 0.0f, 0.1, 0.52f);
  EXPECT_EQ(kept.text, "the acne plan");
  EXPECT_FALSE(kept.wasModified);
}

TEST_F(VocabularyRescoringTest, MissingInputGivesTheTranscriptBack) {
  const auto rescorer_ = rescorer({"ACME"});
  const auto logProbs = LogProbBuilder(25).speak(letterIds("acme"), 10).matrix();
  auto output = rescorer_.ctcTokenRescore("the  acne plan", {}, logProbs, 0.1, 3.0f, 0.1, 0.52f);
  // The double space survives, which shows that the text was handed back and not rebuilt from its
  // words.
  EXPECT_EQ(output.text, "the  acne plan");
  EXPECT_FALSE(output.wasModified);
  output = rescorer_.ctcTokenRescore("the  acne plan", tokens(), {}, 0.1, 3.0f, 0.1, 0.52f);
  EXPECT_EQ(output.text, "the  acne plan");
  const auto evidence =
      rescorer_.ctcTokenEvaluateCandidates("the acne", {}, logProbs, 0.1, 3.0f, 0.1, 0.52f);
  EXPECT_EQ(evidence.baseText, "the acne");
  // Without token timings there are no words to list, only the text.
  EXPECT_TRUE(evidence.baseWords.empty());
  EXPECT_TRUE(evidence.candidates.empty());
}

TEST_F(VocabularyRescoringTest, FramesThatCannotBeComputedLeaveTheTranscriptAlone) {
  const auto rescorer_ = rescorer({"ACME"});
  const auto logProbs = LogProbBuilder(25).speak(letterIds("acme"), 10).matrix();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double frameDuration;
    double startOfSecondToken;
    double margin;
  };
  // Each case spoils one value and leaves the others usable. Converting NaN, infinity or an
  // out-of-range double to an integer is undefined in C++, so such times must be caught before
  // they become frame indices. The start of 1e300 s is finite, yet divided by 0.1 it fits no
  // integer type.
  const std::vector<Case> cases = {
      {"zero duration", 0.0, 1.0, 0.1},   {"negative duration", -1.0, 1.0, 0.1},
      {"NaN duration", nan, 1.0, 0.1},    {"infinite duration", inf, 1.0, 0.1},
      {"NaN start", 0.1, nan, 0.1},       {"start of 1e300 s", 0.1, 1e300, 0.1},
      {"infinite margin", 0.1, 1.0, inf},
  };
  for (const auto& c : cases) {
    auto timings = tokens();
    // Token 1 opens "acne", so this moves the start of the word that would otherwise be replaced.
    timings[1].startTime = c.startOfSecondToken;
    const auto output = rescorer_.ctcTokenRescore("the  acne plan", timings, logProbs,
                                                  c.frameDuration, 3.0f, c.margin, 0.52f);
    EXPECT_EQ(output.text, "the  acne plan") << c.name;
    EXPECT_FALSE(output.wasModified) << c.name;
    const auto evidence = rescorer_.ctcTokenEvaluateCandidates(
        "the  acne plan", timings, logProbs, c.frameDuration, 3.0f, c.margin, 0.52f);
    EXPECT_TRUE(evidence.candidates.empty()) << c.name;
    // Grouping tokens into words needs no frames, so the words are still reported.
    EXPECT_EQ(evidence.baseWords.size(), 3u) << c.name;
  }
}

TEST_F(VocabularyRescoringTest, CandidateProbe) {
  std::vector<std::string> ten = {"Alpha",   "Bravo", "Charlie", "Delta", "Echo",
                                  "Foxtrot", "Golf",  "Hotel",   "India", "Juliett"};
  // None of the ten terms reads like a word of the transcript. The probe still says yes, because
  // the rescue could bring in a candidate that the spelling does not show.
  EXPECT_TRUE(
      rescorer(ten, withRescue(true)).hasCTCRescoringCandidates("the acne plan", tokens(), 0.52f));
  EXPECT_FALSE(
      rescorer(ten, withRescue(false)).hasCTCRescoringCandidates("the acne plan", tokens(), 0.52f));
  // With an eleventh term the enabled rescue no longer makes the probe say yes by itself.
  ten.push_back("Kilo");
  EXPECT_FALSE(
      rescorer(ten, withRescue(true)).hasCTCRescoringCandidates("the acne plan", tokens(), 0.52f));
  // "Acme" is close to "acne" in spelling, which is enough at this vocabulary size too.
  ten.push_back("Acme");
  EXPECT_TRUE(
      rescorer(ten, withRescue(true)).hasCTCRescoringCandidates("the acne plan", tokens(), 0.52f));
  // Without tokens, or without terms as in the next check, the answer is no even with the rescue
  // enabled.
  EXPECT_FALSE(
      rescorer({"ACME"}, withRescue(true)).hasCTCRescoringCandidates("the acne plan", {}, 0.52f));
  EXPECT_FALSE(
      rescorer({}, withRescue(true)).hasCTCRescoringCandidates("the acne plan", tokens(), 0.52f));
}

TEST_F(VocabularyRescoringTest, SpotterRescueFindsWhatTheSpellingHides) {
  // "oak" does not read like the term, so only the spotter can bring it in.
  const std::vector<TokenTiming> timings = {{"\u2581the", 0, 0.2, 0.6, 0.9f},
                                            {"\u2581oak", 1, 1.0, 1.5, 0.9f},
                                            {"\u2581plan", 2, 1.6, 2.0, 0.9f}};
  const auto logProbs = LogProbBuilder(25).speak(letterIds("acme"), 10).matrix();
  const auto rescued = rescorer({"ACME"}, withRescue(true));
  auto output = rescued.ctcTokenRescore("the oak plan", timings, logProbs, 0.1, 3.0f, 0.1, 0.52f);
  EXPECT_EQ(output.text, "the ACME plan");
  const auto evidence =
      rescued.ctcTokenEvaluateCandidates("the oak plan", timings, logProbs, 0.1, 3.0f, 0.1, 0.52f);
  // A single record means that the spelling searches proposed nothing and the replacement came
  // from the rescue alone.
  ASSERT_EQ(evidence.candidates.size(), 1u);
  EXPECT_EQ(evidence.candidates[0].origin, VocabularyRescorer::CandidateOrigin::spotterRescue);
  // Disabled, the pass never runs.
  output = rescorer({"ACME"}, withRescue(false))
               .ctcTokenRescore("the oak plan", timings, logProbs, 0.1, 3.0f, 0.1, 0.52f);
  EXPECT_EQ(output.text, "the oak plan");
  // A function word is never rescued.
  const auto overThe = LogProbBuilder(25).speak(letterIds("acme"), 2).matrix();
  // Frame 2 is 0.2 s, where "the" starts, so the term is now heard over the function word, and
  // "oak" must not be replaced in its stead.
  output = rescued.ctcTokenRescore("the oak plan", timings, overThe, 0.1, 3.0f, 0.1, 0.52f);
  EXPECT_EQ(output.text, "the oak plan");
}

// Random short transcripts of near-misses of a small vocabulary, with audio that speaks a
// term, the written word or nothing under each word. Whatever the passes propose, the
// evidence holds one record per compared candidate, the applied ones never share a word,
// and they are exactly the replacements the plain rescoring writes into the text.
TEST_F(VocabularyRescoringTest, RandomTranscriptsKeepEvidenceAndReplacementsConsistent) {
  // "ACME" is also the first word of "Acme Corp", so both can claim the same transcript word and
  // compete for it.
  const std::vector<std::string> termTexts = {"ACME", "Kafka", "Acme Corp", "Postgres"};
  // Joins the letter ids of the words of a text. For "acme corp" the first turn takes 0 to 4, the
  // second starts at 5, finds no space and is cut off at the length 9; the next start, 10, ends
  // the loop.
  const auto idsOf = [](const std::string& lowerText) {
    std::vector<int> ids;
    for (std::size_t start = 0, space = 0; start <= lowerText.size(); start = space + 1) {
      space = std::min(lowerText.find(' ', start), lowerText.size());
      const auto word = letterIds(lowerText.substr(start, space - start));
      ids.insert(ids.end(), word.begin(), word.end());
    }
    return ids;
  };
  writeLetterTokenizer(dir.path());
  CustomVocabularyContext vocabulary;
  for (const auto& text : termTexts) {
    vocabulary.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt,
                                  idsOf(foundation::lowercased(text)));
  }
  const CtcKeywordSpotter spotter(CtcModels{}, kLetterBlankId);
  // The two rescorers differ only in the rescue flag, so each round can use either on the same
  // vocabulary.
  const VocabularyRescorer plain =
      VocabularyRescorer::create(spotter, vocabulary, withRescue(false), dir.path());
  const VocabularyRescorer rescuing =
      VocabularyRescorer::create(spotter, vocabulary, withRescue(true), dir.path());
  const std::vector<std::string> pool = {"acne", "akme", "acme", "kafca",    "cafka",
                                         "corp", "core", "the",  "plan",     "postgress",
                                         "post", "gres", "and",  "acmecorp", "kafka"};
  const std::vector<std::string> spokenTerms = {"acme", "kafka", "acme corp", "postgres"};

  // The seed is fixed, and the standard defines the sequence of mt19937, so the rounds repeat
  // exactly. Taking remainders avoids the standard distributions, whose results vary between
  // libraries. An added, removed or reordered draw changes the rounds after it, and with them the
  // totals checked at the end.
  std::mt19937 random(11);
  std::size_t compared = 0, applied = 0, superseded = 0;
  for (int round = 0; round < 150; ++round) {
    const std::size_t wordCount = 2 + random() % 6;
    std::vector<std::string> words;
    std::vector<TokenTiming> timings;
    // Words start five frames apart from frame 2. With seven words there are 43 frames and the
    // last word starts at frame 32, which leaves 11 frames for what is spoken there.
    LogProbBuilder audio(5 * wordCount + 8);
    for (std::size_t i = 0; i < wordCount; ++i) {
      const std::string word = pool[random() % pool.size()];
      words.push_back(word);
      const double start = 0.2 + 0.5 * static_cast<double>(i);
      const auto id = static_cast<int>(timings.size());
      // About a third of the longer words become two tokens, so token and word indices drift
      // apart. Cutting after two bytes is fine because the pool is plain ASCII.
      if (word.size() > 3 && random() % 3 == 0) {
        timings.push_back({"\u2581" + word.substr(0, 2), id, start, start + 0.2, 0.9f});
        timings.push_back({word.substr(2), id + 1, start + 0.2, start + 0.4, 0.9f});
      } else {
        timings.push_back({"\u2581" + word, id, start, start + 0.4, 0.9f});
      }
      // Rounding matters: a product just below 7 would be cut to frame 6 and shift the speech
      // against the word.
      const auto firstFrame = static_cast<std::size_t>(std::lround(start * 10));
      // The spoken term is drawn independently of the written word, so the audio may support the
      // spelling, contradict it or stay silent.
      switch (random() % 3) {
        case 0:
          audio.speak(idsOf(spokenTerms[random() % spokenTerms.size()]), firstFrame);
          break;
        case 1:
          audio.speak(letterIds(word), firstFrame);
          break;
        default:
          break;
      }
    }
    std::string transcript;
    for (const auto& word : words) transcript += (transcript.empty() ? "" : " ") + word;
    const bool rescue = random() % 2 == 0;
    const VocabularyRescorer& rescorer_ = rescue ? rescuing : plain;
    const float cbw = std::vector<float>{0.0f, 2.0f, 4.5f}[random() % 3];
    const double margin = random() % 2 ? 0.1 : 0.3;
    // A failure then names the round and its transcript.
    SCOPED_TRACE("round " + std::to_string(round) + ": '" + transcript + "'");

    // Both calls must get identical arguments, or the comparison of text and evidence below means
    // nothing.
    const auto output =
        rescorer_.ctcTokenRescore(transcript, timings, audio.matrix(), 0.1, cbw, margin, 0.5f);
    const auto evidence = rescorer_.ctcTokenEvaluateCandidates(transcript, timings, audio.matrix(),
                                                               0.1, cbw, margin, 0.5f);
    // This is fatal on failure because the checks below use the record ranges as indices into
    // words.
    ASSERT_EQ(evidence.baseWords, words);

    // One record per compared candidate: ids in order, no candidate recorded twice.
    std::set<
        std::tuple<VocabularyRescorer::CandidateOrigin, std::int64_t, std::int64_t, std::string>>
        seen;
    // The pointers refer to elements of evidence.candidates, which must not change while they are
    // in use.
    std::vector<const VocabularyRescorer::CandidateEvidence*> appliedRecords;
    for (std::size_t i = 0; i < evidence.candidates.size(); ++i) {
      const auto& record = evidence.candidates[i];
      EXPECT_EQ(record.candidateID, static_cast<std::int64_t>(i));
      // The origin is part of the key: two searches may propose the same term for the same words,
      // but one search may not do so twice.
      EXPECT_TRUE(seen.emplace(record.origin, record.wordRange.lowerBound,
                               record.wordRange.upperBound, record.canonicalTerm)
                      .second)
          << record.basePhrase << " -> " << record.canonicalTerm;
      ASSERT_FALSE(record.wordRange.isEmpty());
      ASSERT_LE(record.wordRange.upperBound, static_cast<std::int64_t>(words.size()));
      std::string phrase;
      for (auto w = record.wordRange.lowerBound; w < record.wordRange.upperBound; ++w) {
        phrase += (phrase.empty() ? "" : " ") + words[static_cast<std::size_t>(w)];
      }
      EXPECT_EQ(record.basePhrase, phrase);
      // The reason shows the verdict: the comparison sign, or the plain statement that
      // replaces it when a score was missing.
      const bool allScores =
          record.rawVocabularyCTCScore && record.rawOriginalCTCScore && record.effectiveBoost;
      EXPECT_EQ(
          record.comparisonPassed,
          record.reason.find(allScores ? " > " : "CTC comparison passed") != std::string::npos)
          << record.reason;
      // Passing the comparison is not enough to reach the text, since a candidate can still lose
      // its words to an overlapping one.
      if (record.comparisonPassed) {
        EXPECT_TRUE(record.legacyOutcome == Outcome::applied ||
                    record.legacyOutcome == Outcome::supersededByOverlap);
      } else {
        EXPECT_EQ(record.legacyOutcome, Outcome::rejectedByComparison);
      }
      if (record.legacyOutcome == Outcome::applied) appliedRecords.push_back(&record);
      if (record.legacyOutcome == Outcome::supersededByOverlap) ++superseded;
    }
    // Without the rescue, a probe finds a candidate exactly when one was compared.
    if (!rescue) {
      // The similarity limit must be the one used above, or the probe would judge other
      // candidates. Rounds with the rescue are left out because there the probe can say yes
      // although nothing gets compared.
      EXPECT_EQ(rescorer_.hasCTCRescoringCandidates(transcript, timings, 0.5f),
                !evidence.candidates.empty());
    }

    // The applied records never share a word and are the replacements written into the text.
    std::sort(appliedRecords.begin(), appliedRecords.end(), [](const auto* a, const auto* b) {
      // Records are in candidate order, so they are sorted by position before neighbours are
      // compared and the text is rebuilt.
      return a->wordRange.lowerBound < b->wordRange.lowerBound;
    });
    for (std::size_t i = 1; i < appliedRecords.size(); ++i) {
      // Ranges are half-open, so one may end exactly where the next begins.
      EXPECT_LE(appliedRecords[i - 1]->wordRange.upperBound,
                appliedRecords[i]->wordRange.lowerBound);
    }
    ASSERT_EQ(output.replacements.size(), appliedRecords.size());
    EXPECT_EQ(output.wasModified, !appliedRecords.empty());
    std::string expectedText;
    std::size_t next = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
      std::string piece = words[w];
      if (next < appliedRecords.size() &&
          appliedRecords[next]->wordRange.lowerBound == static_cast<std::int64_t>(w)) {
        piece = appliedRecords[next]->canonicalTerm;
        // Jumps to the last word replaced, and the loop's own step then moves past it: for the
        // range 1 to 3, w goes from 1 to 2 and on to 3. The range is known not to be empty, so w
        // cannot move backwards.
        w = static_cast<std::size_t>(appliedRecords[next]->wordRange.upperBound) - 1;
        ++next;
      }
      expectedText += (expectedText.empty() ? "" : " ") + piece;
    }
    EXPECT_EQ(output.text, expectedText);
    // Multisets leave the order of the replacements open but still count repeats, as one
    // misspelling can be replaced several times in a transcript.
    std::multiset<std::pair<std::string, std::string>> writtenPairs, appliedPairs;
    for (const auto& r : output.replacements) {
      writtenPairs.emplace(r.originalWord, r.replacementWord.value_or(""));
    }
    for (const auto* r : appliedRecords) appliedPairs.emplace(r->basePhrase, r->canonicalTerm);
    EXPECT_EQ(writtenPairs, appliedPairs);
    compared += evidence.candidates.size();
    applied += appliedRecords.size();
  }
  // The rounds reached the comparison and the selection in earnest.
  EXPECT_GT(compared, 400u);
  EXPECT_GT(applied, 100u);
  EXPECT_GT(superseded, 100u);
}

TEST(SpotterRescueTest, WordsUnderADetection) {
  // The midpoints of the words are 0.2, 1.2, 1.6 and 2.7 s; the checks for detections in a pause
  // depend on them.
  const auto words =
      wordTimingsOf({{"a", 0.0, 0.4}, {"b", 1.0, 1.4}, {"c", 1.4, 1.8}, {"d", 2.5, 2.9}});
  using Indices = std::vector<std::int64_t>;
  EXPECT_EQ(rescoring::wordIndicesOverlapping(words, 1.1, 1.5, 0.5), (Indices{1, 2}));
  EXPECT_EQ(rescoring::wordIndicesOverlapping(words, 0.4, 1.0, 0.5), (Indices{0, 1}));  // touching
  EXPECT_EQ(rescoring::wordIndicesOverlapping(words, 1.7, 2.6, 0.5), (Indices{2, 3}));
  // In a pause: 0.3 s from the nearest midpoint maps to it, 0.6 s to nothing.
  EXPECT_EQ(rescoring::wordIndicesOverlapping(words, 3.25, 3.35, 0.5), (Indices{}));
  // The middle of the span, 2.4, lies 0.3 s from the midpoint of "d", within the limit of 0.5.
  EXPECT_EQ(rescoring::wordIndicesOverlapping(words, 2.35, 2.45, 0.5), (Indices{3}));
  EXPECT_EQ(rescoring::wordIndicesOverlapping(words, 0.45, 0.55, 0.5), (Indices{0}));
  EXPECT_EQ(rescoring::wordIndicesOverlapping(words, 3.45, 3.55, 0.5), (Indices{}));
  // A span of no length selects nothing, even at the very start of "b".
  EXPECT_EQ(rescoring::wordIndicesOverlapping(words, 1.0, 1.0, 0.5), (Indices{}));
  EXPECT_EQ(rescoring::wordIndicesOverlapping({}, 1.0, 2.0, 0.5), (Indices{}));
  const auto nearest = rescoring::nearestWordIndex(words, 1.4);
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->first, 1);  // equal distance to "b" and "c": the earlier word
  EXPECT_NEAR(nearest->second, 0.2, 1e-12);
  EXPECT_EQ(rescoring::nearestWordIndex({}, 1.0), std::nullopt);
}

TEST_F(VocabularyRescoringTest, CreateFailsWithoutATokenizer) {
  // The error comes at creation, even with no terms to tokenize, and not at the first rescoring.
  EXPECT_THROW(VocabularyRescorer::create(CtcKeywordSpotter(CtcModels{}, kLetterBlankId), {},
                                          withRescue(false), dir.path() / "missing"),
               CtcTokenizer::Error);
}

}  // namespace
}  // namespace drovan
