#include <gtest/gtest.h>

#include <sstream>

#include "ASR/CustomVocabulary/TermCentricPass.h"
#include "RescoringFixtures.h"

namespace drovan::rescoring {
namespace {

using namespace drovan::testing;
using Origin = VocabularyRescorer::CandidateOrigin;

CustomVocabularyTerm term(const std::string& text, std::vector<std::string> aliases = {}) {
  return CustomVocabularyTerm(text, std::nullopt,
                              aliases.empty() ? std::nullopt : std::optional(aliases), std::nullopt,
                              std::vector<int>{1, 2, 3});
}

std::vector<VocabularyRescorer::WordTiming> wordsOf(const std::string& text) {
  std::vector<TimedWord> words;
  std::istringstream stream(text);
  std::string word;
  while (stream >> word) {
    const double start = 0.5 * static_cast<double>(words.size());
    words.push_back({word, start, start + 0.4});
  }
  return wordTimingsOf(words);
}

struct Proposed {
  std::string phrase;
  std::string term;
  Origin origin;
  bool operator==(const Proposed&) const = default;
  friend void PrintTo(const Proposed& p, std::ostream* out) {
    *out << "{" << p.phrase << " -> " << p.term << " " << VocabularyRescorer::rawValue(p.origin)
         << "}";
  }
};

// Every candidate that reaches the comparison, from the evidence it leaves.
std::vector<Proposed> proposals(const std::string& transcript,
                                std::vector<CustomVocabularyTerm> terms,
                                ProbeFlag* probeOut = nullptr, std::int64_t minTermLength = 3) {
  CustomVocabularyContext vocabulary;
  vocabulary.terms = std::move(terms);
  vocabulary.minTermLength = minTermLength;
  const TermFormTable table = buildTermFormTable(vocabulary.terms);
  std::unordered_set<std::string> normalizedSet;
  for (const auto& [key, forms] : table) {
    for (const auto& form : forms) normalizedSet.insert(form.normalized);
  }
  const CtcComparison comparison(nullptr, kLetterBlankId,
                                 VocabularyRescorer::Config::defaultConfig());
  const auto words = wordsOf(transcript);
  const CtcComparison::Matrix logProbs;
  const TermCentricInputs inputs{words,    vocabulary, table, normalizedSet, comparison,
                                 logProbs, 0.08,       3.0f,  0.1,           0.52f};
  std::vector<PendingReplacement> pending;
  EvidenceCollector evidence;
  evidence.baseText = transcript;
  ProbeFlag probe = probeOut ? std::optional(false) : std::nullopt;
  runTermCentricPass(inputs, pending, evidence, probe);
  if (probeOut) *probeOut = probe;
  EXPECT_TRUE(pending.empty());  // nothing is compared without a tokenizer
  std::vector<Proposed> result;
  for (const auto& record : evidence.candidates) {
    result.push_back({record.basePhrase, record.canonicalTerm, record.origin});
  }
  return result;
}

using List = std::vector<Proposed>;

TEST(TermCentricPassTest, OneWordSearch) {
  EXPECT_EQ(proposals("postgress daily", {term("Postgres")}),
            (List{{"postgress", "Postgres", Origin::termCentricSingleWord}}));
  // A term split over two words is joined back (from four characters on).
  EXPECT_EQ(proposals("post gress daily", {term("Postgres")}),
            (List{{"post gress", "Postgres", Origin::termCentricSingleWord}}));
  // The word already is the term, or its possessive; or it is another term.
  EXPECT_TRUE(proposals("Acme\u2019s acme ok", {term("Acme")}).empty());
  // "acmes'" is not a possessive of "acme" (the term does not end in s).
  EXPECT_EQ(proposals("acmes'", {term("Acme")}),
            (List{{"acmes'", "Acme", Origin::termCentricSingleWord}}));
  EXPECT_TRUE(proposals("acne", {term("Acme"), term("Acne")}).empty());
  // A function word becomes a term only when it is one of the term's own forms.
  EXPECT_EQ(proposals("the thea", {term("Theo")}),
            (List{{"thea", "Theo", Origin::termCentricSingleWord}}));
  EXPECT_EQ(proposals("the", {term("Theo", {"the"})}),
            (List{{"the", "Theo", Origin::termCentricSingleWord}}));
  // Too short for the vocabulary, or skipped with its five-word alias.
  EXPECT_TRUE(proposals("acmee", {term("Acme")}, nullptr, 5).empty());
  EXPECT_TRUE(proposals("acmee", {term("Acme", {"a c m e x"})}).empty());
  // Without tokens a term contributes nothing.
  EXPECT_TRUE(proposals("acmee", {CustomVocabularyTerm("Acme")}).empty());
}

TEST(TermCentricPassTest, MultiWordSearch) {
  const auto found = proposals("in knew york city", {term("New York")});
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], (Proposed{"knew york", "New York", Origin::termCentricMultiWord}));
  // The exact spelling, possessive or not, is left alone.
  for (const Proposed& p : proposals("in new york\u2019s city", {term("New York")})) {
    EXPECT_NE(p.phrase, "new york\u2019s");
  }
  // One hyphenated word is tried against a form of as many pieces.
  const auto hyphenated = proposals("visit oma-aha-ka", {term("Oma Aha Ka")});
  EXPECT_NE(std::find(hyphenated.begin(), hyphenated.end(),
                      Proposed{"oma-aha-ka", "Oma Aha Ka", Origin::termCentricMultiWord}),
            hyphenated.end());
  // Without a hyphenated word, windows shorter than the shortest form are never tried.
  EXPECT_TRUE(proposals("visit omaahaka", {term("Oma Aha Ka")}).empty());
}

TEST(TermCentricPassTest, ProbeStopsAtTheFirstCandidate) {
  ProbeFlag probe;
  EXPECT_TRUE(proposals("we use postgress daily", {term("Postgres")}, &probe).empty());
  EXPECT_EQ(probe, true);
  EXPECT_TRUE(proposals("nothing here", {term("Postgres")}, &probe).empty());
  EXPECT_EQ(probe, false);
}

TEST(TermCentricPassTest, TokenRangeOfASpan) {
  using Range = VocabularyRescorer::Range;
  std::vector<VocabularyRescorer::WordTiming> words(4);
  words[0].tokenRange = Range{0, 2};
  words[1].tokenRange = Range{2, 3};
  words[2].tokenRange = Range{4, 5};
  EXPECT_EQ(tokenRange({0, 1}, words), (Range{0, 3}));
  EXPECT_EQ(tokenRange({1, 2}, words), std::nullopt);
  EXPECT_EQ(tokenRange({2, 3}, words), std::nullopt);
  EXPECT_EQ(tokenRange({0, 2}, words), std::nullopt);
  EXPECT_EQ(tokenRange({4}, words), std::nullopt);
  EXPECT_EQ(tokenRange({}, words), std::nullopt);
}

}  // namespace
}  // namespace drovan::rescoring
