/*
 * Checks how CanaryKeywordBooster turns keyword detections into edits of a finished transcript.
 * Most tests pass it two callables, one that returns scripted detections and one that stands in
 * for the token encoder, so thresholds, similarity and insertion positions can be checked without
 * a model. The vocabulary is prepared first, the spotter then reports terms with scores and times,
 * and the booster keeps, replaces or inserts words. The last test runs the same path with a real
 * spotter and tokenizer on generated audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../CustomVocabulary/CtcTestModels.h"
#include "ASR/Canary/CanaryKeywordBooster.h"
#include "audio/TestAudio.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;

using Detection = CtcKeywordSpotter::KeywordDetection;

// The three zeros fill fields these tests do not look at; the score and the start time drive the
// expected results, and the end is simply half a second after the start.
Detection detected(const std::string& term, float score, double startTime = 0.0) {
  return Detection{CustomVocabularyTerm(term), score, 0, 0, 0, startTime, startTime + 0.5};
}

// detectedTerms lists the terms that passed the score threshold, applied the ones that changed the
// text. A term already present in the transcript therefore appears in the first list and not in
// the second.
struct BoostCase {
  const char* what;
  std::string transcript;
  std::vector<Detection> detections;
  bool insertOnMiss;
  std::string text;
  std::vector<std::string> detectedTerms;
  std::vector<std::string> applied;
};

// Ten seconds of audio; the spotter's detections are scripted.
TEST(CanaryKeywordBoosterTest, ReplacesOrInsertsDetectedTerms) {
  // An insertion index is the word count times start time over duration, rounded. For "a b c" with
  // a detection at 5 s of 10 s that is 3 * 5 / 10 = 1.5, which becomes 2, so the term lands after
  // "b". Replacement needs a similar run of words: "kubernetis" differs from "kubernetes" in one
  // letter of ten, which is 0.9 and lies between the limits 0.5 and 0.97.
  const std::vector<BoostCase> cases = {
      {"below the minimum score: untouched, not even re-joined",
       "we  deploy it",
       {detected("Kubernetes", -9.0f)},
       false,
       "we  deploy it",
       {},
       {}},
      {"already present: only re-joined",
       "we  deploy kubernetes daily",
       {detected("Kubernetes", -1.0f)},
       false,
       "we deploy kubernetes daily",
       {"Kubernetes"},
       {}},
      {"substring counts as present",
       "try to concatenate",
       {detected("cat", -1.0f)},
       false,
       "try to concatenate",
       {"cat"},
       {}},
      {"punctuation ignored when comparing",
       "we run kubernetis, daily",
       {detected("Kubernetes", -1.0f)},
       false,
       "we run Kubernetes daily",
       {"Kubernetes"},
       {"Kubernetes"}},
      {"multi-word run replaced",
       "call jon smyth now",
       {detected("John Smith", -1.0f)},
       false,
       "call John Smith now",
       {"John Smith"},
       {"John Smith"}},
      {"too dissimilar and no insertion",
       "hello there",
       {detected("Kubernetes", -1.0f)},
       false,
       "hello there",
       {"Kubernetes"},
       {}},
      {"inserted at the start",
       "hello there",
       {detected("Zorblax", -1.0f, 0.0)},
       true,
       "Zorblax hello there",
       {"Zorblax"},
       {"Zorblax"}},
      {"inserted at the end",
       "hello there",
       {detected("Zorblax", -1.0f, 10.0)},
       true,
       "hello there Zorblax",
       {"Zorblax"},
       {"Zorblax"}},
      {"halfway rounds half away from zero",
       "a b c",
       {detected("Zorblax", -1.0f, 5.0)},
       true,
       "a b Zorblax c",
       {"Zorblax"},
       {"Zorblax"}},
      {"not-a-number time inserts at the start",
       "a b",
       {detected("Zorblax", -1.0f, NAN)},
       true,
       "Zorblax a b",
       {"Zorblax"},
       {"Zorblax"}},
      {"insertion needs the floor",
       "hello there",
       {detected("Zorblax", -4.5f)},
       true,
       "hello there",
       {"Zorblax"},
       {}},
      {"no words: nothing to replace or insert",
       "",
       {detected("Zorblax", -1.0f)},
       true,
       "",
       {"Zorblax"},
       {}},
      {"NaN scores are ignored",
       "hello there",
       {detected("Zorblax", NAN)},
       true,
       "hello there",
       {},
       {}},
      {"longer terms first; the applied term hides the shorter one",
       "meet jon smyth",
       {detected("Smith", -0.5f), detected("Jon Smith", -2.0f)},
       false,
       "meet Jon Smith",
       {"Jon Smith", "Smith"},
       {"Jon Smith"}},
  };
  for (const auto& c : cases) {
    // The numbers are the minimum score -5, the similarity limits 0.5 and 0.97, and the insertion
    // floor -4. A score of -4.5 thus counts as detected but may not insert. The scripted spotter
    // ignores the threshold it is given, so the -9 case shows that the booster filters the scores
    // itself.
    const CanaryKeywordBooster booster(
        [&](std::span<const float>, const CustomVocabularyContext&, float) { return c.detections; },
        [](std::string_view) { return std::vector<int>{1}; }, -5.0f, 0.5f, 0.97f, c.insertOnMiss,
        -4.0f);
    // 160000 samples at 16 kHz are the ten seconds against which the start times are measured.
    const auto result = booster.boost(c.transcript, std::vector<float>(160000), {});
    EXPECT_EQ(result.text, c.text) << c.what;
    EXPECT_EQ(result.detected, c.detectedTerms) << c.what;
    EXPECT_EQ(result.applied, c.applied) << c.what;
  }
}

TEST(CanaryKeywordBoosterTest, SimilarityLimitsAndBestDetections) {
  std::vector<Detection> detections;
  std::vector<float> minScores;
  // The spotter callable captures both vectors by reference, so assigning a new script to
  // detections changes what later boosters see, and minScores records the threshold that was
  // passed on.
  const auto booster = [&](float maxSimilarity, bool insert) {
    return CanaryKeywordBooster(
        [&](std::span<const float>, const CustomVocabularyContext&, float minScore) {
          minScores.push_back(minScore);
          return detections;
        },
        [](std::string_view) { return std::vector<int>{7}; }, -5.0f, 0.5f, maxSimilarity, insert,
        -4.0f);
  };
  // "kubernetez" is 0.9 similar to "kubernetes": replaced below a limit of 0.97 …
  detections = {detected("Kubernetes", -1.0f, 10.0)};
  EXPECT_EQ(booster(0.97f, false).boost("use kubernetez", {}, {}).text, "use Kubernetes");
  // … but at exactly the limit the run counts as the term already; with insertion it is added.
  EXPECT_EQ(booster(0.9f, false).boost("use kubernetez", {}, {}).text, "use kubernetez");
  // The audio is empty here, so there is no duration to scale by; the term with a start time of 10
  // still goes after the last word.
  EXPECT_EQ(booster(0.9f, true).boost("use kubernetez", {}, {}).text, "use kubernetez Kubernetes");
  EXPECT_EQ(minScores.back(), -5.0f);

  // The higher score wins per term; with equal scores the first detection stays (its time
  // decides where the term goes).
  detections = {detected("Zorblax", -3.0f, 10.0), detected("zorblax", -2.0f, 0.0),
                detected("ZORBLAX", -2.0f, 10.0)};
  // The three spellings are one term because case is ignored. The second beats the first with -2
  // against -3, and the third only ties with it, so time 0 and the lower-case spelling win; taking
  // the third would have put the term at the end.
  const auto result = booster(0.97f, true).boost("a b", std::vector<float>(160000), {});
  EXPECT_EQ(result.text, "zorblax a b");
  EXPECT_EQ(result.detected, std::vector<std::string>{"zorblax"});
}

TEST(CanaryKeywordBoosterTest, VocabularyGetsCtcIdsWhereMissing) {
  std::vector<std::string> encoded;
  const CanaryKeywordBooster booster([](std::span<const float>, const CustomVocabularyContext&,
                                        float) { return std::vector<Detection>{}; },
                                     [&](std::string_view text) {
                                       encoded.emplace_back(text);
                                       // The fake encoder returns the text length as the id, so
                                       // the source of an id can be read from the result: "Empty"
                                       // becomes 5.
                                       return std::vector<int>{static_cast<int>(text.size())};
                                     },
                                     -5.0f, 0.5f, 0.97f, false, -4.0f);
  CustomVocabularyContext vocabulary;
  vocabulary.alpha = 0.25f;
  vocabulary.minTermLength = 5;
  // The first term brings its own CTC ids, the second has an empty list and the third has none. An
  // empty list counts as missing, so the last two are encoded, in vocabulary order.
  vocabulary.terms = {
      CustomVocabularyTerm("Keep", 2.0f, std::nullopt, std::nullopt, std::vector<int>{9, 9}),
      CustomVocabularyTerm("Empty", std::nullopt, std::nullopt, std::vector<int>{4},
                           std::vector<int>{}, 0.8f),
      CustomVocabularyTerm("Absent", 1.5f, std::vector<std::string>{"absnt"})};
  const auto prepared = booster.prepareVocabulary(vocabulary);
  EXPECT_EQ(encoded, (std::vector<std::string>{"Empty", "Absent"}));
  EXPECT_EQ(prepared.alpha, 0.25f);
  EXPECT_EQ(prepared.minTermLength, 5);
  // "Keep" has four letters and minTermLength is 5, yet it stays in the list unchanged: preparing
  // the vocabulary passes the limit along without filtering by it.
  EXPECT_EQ(prepared.terms[0], vocabulary.terms[0]);
  EXPECT_EQ(prepared.terms[1].ctcTokenIds, std::vector<int>{5});
  EXPECT_EQ(prepared.terms[1].tokenIds, std::vector<int>{4});
  // A term that receives new ids is rebuilt with its token ids, aliases and weight, but the
  // minimum similarity of 0.8 is not carried over.
  EXPECT_FALSE(prepared.terms[1].minSimilarity.has_value());
  EXPECT_EQ(prepared.terms[2].aliases, std::vector<std::string>{"absnt"});
  EXPECT_EQ(prepared.terms[2].weight, 1.5f);

  // Punctuation is dropped inside a word too, while spaces and the dollar sign stay, and
  // lower-casing has to handle the two-byte É.
  for (const auto& [word, normalized] : std::vector<std::pair<std::string, std::string>>{
           {"Kubernetis,", "kubernetis"}, {"«Élan»!", "élan"}, {"a-b c", "ab c"}, {"$5", "$5"}}) {
    EXPECT_EQ(CanaryKeywordBooster::normalizeWord(word), normalized);
  }
}

// The booster on a real (tiny) CTC spotter, whose token 1 follows a tone burst, and the BPE
// tokenizer of the fixtures: the spotter gets the samples, the threshold and the prepared
// vocabulary, and the detection's time decides where the term goes.
TEST(CanaryKeywordBoosterTest, WorksWithTheCtcSpotter) {
  test_support::audio::TempDir dir;
  testing::writeCtcTestBundle(dir / "ctc");
  CtcKeywordSpotter spotter(CtcModels::loadDirect(dir / "ctc", CtcModelVariant::ctc110m),
                            testing::kCtcTestBlankId);
  const auto tokenizer =
      CtcTokenizer::load(fs::path(DROVAN_SOURCE_DIR) / "tests" / "fixtures" / "custom-vocabulary");
  const CanaryKeywordBooster booster(std::move(spotter), tokenizer, -1.0f, 0.5f, 0.97f, true,
                                     -1.0f);
  CustomVocabularyContext vocabulary;
  // "Zorblax" carries the id the model emits after a tone, so it needs no encoding; "weather" goes
  // through the tokenizer and must remain undetected.
  vocabulary.terms = {CustomVocabularyTerm("Zorblax", std::nullopt, std::nullopt, std::nullopt,
                                           std::vector<int>{1}),
                      CustomVocabularyTerm("weather")};
  // Four words over ten seconds with a burst at 5 s give 4 * 5 / 10 = 2, so the term goes after
  // "b". Starts from 3.75 s to just below 6.25 s round to the same place, which leaves room for
  // the spotter's coarse timing.
  const auto audio = testing::toneBursts(160000, {{5.0, 5.5}});
  const auto result = booster.boost("a b c d", audio, vocabulary);
  EXPECT_EQ(result.text, "a b Zorblax c d");
  EXPECT_EQ(result.detected, std::vector<std::string>{"Zorblax"});
  EXPECT_EQ(result.applied, std::vector<std::string>{"Zorblax"});
  // Silence: nothing detected, the transcript comes back as given.
  const auto quiet = booster.boost("a  b", std::vector<float>(160000, 0.0f), vocabulary);
  EXPECT_EQ(quiet.text, "a  b");
  EXPECT_TRUE(quiet.detected.empty());
}

}  // namespace
}  // namespace drovan
