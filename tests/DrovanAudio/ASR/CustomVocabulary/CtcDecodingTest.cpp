#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>

#include "ASR/CustomVocabulary/ARPALanguageModel.h"
#include "ASR/CustomVocabulary/CtcDecoding.h"
#include "coreml/Float16.h"
#include "coreml/MLMultiArray.h"

namespace drovan {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
using Frames = std::vector<std::vector<float>>;

// A frame whose best token is `best` (log-probabilities of a peaked distribution).
std::vector<float> peaked(int best, int size) {
  std::vector<float> frame(size, std::log(0.1f));
  frame[best] = std::log(0.8f);
  return frame;
}

TEST(CtcDecodingTest, DecodeTokenIdsJoinsPiecesAndTrims) {
  const CtcVocabulary vocabulary{{1, "\u2581the"}, {2, "\u2581cat"}, {3, "s"}, {4, "\t"}};
  const struct {
    std::vector<int> ids;
    const char* text;
  } cases[] = {{{1, 2, 3}, "the cats"}, {{}, ""}, {{9, -1}, ""}, {{4, 1, 9, 4}, "the"}};
  for (const auto& c : cases) EXPECT_EQ(decodeCtcTokenIds(c.ids, vocabulary), c.text);
}

TEST(CtcDecodingTest, GreedyCollapsesRepeatsAndBlanks) {
  const CtcVocabulary vocabulary{{1, "a"}, {2, "b"}};
  // a, a, blank, a, b, b → a a b
  Frames frames{peaked(1, 3), peaked(1, 3), peaked(0, 3), peaked(1, 3), peaked(2, 3), peaked(2, 3)};
  EXPECT_EQ(ctcGreedyDecode(frames, vocabulary, 0), "aab");
  EXPECT_EQ(ctcGreedyDecode(Frames{peaked(1, 3), {}, peaked(1, 3)}, vocabulary, 0), "a");
  EXPECT_EQ(ctcGreedyDecode(Frames{{0.0f, 0.0f, 0.0f}}, vocabulary, 5), "");  // first of equals
}

TEST(CtcDecodingTest, BeamSearchFindsWhatGreedyMisses) {
  const CtcVocabulary vocabulary{{1, "\u2581a"}};
  const Frames frames(2, {std::log(0.6f), std::log(0.4f)});
  EXPECT_EQ(ctcGreedyDecode(frames, vocabulary, 0), "");
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 2, 0.0f, 0.0f, 0, 1), "a");
  auto beams = ctcBeamSearchHypotheses(frames, vocabulary, nullptr, 2, 0.0f, 0.0f, 0, 1);
  ASSERT_EQ(beams.size(), 2u);
  EXPECT_NEAR(beams[0].total(), std::log(0.64f), 1e-5);
  EXPECT_NEAR(beams[1].total(), std::log(0.36f), 1e-5);
  // Without candidates only blanks extend; without width nothing survives; negative = 0.
  for (int candidates : {0, -3}) {
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 2, 0, 0, 0, candidates), "");
  }
  for (int width : {0, -1}) {
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, width, 0, 0, 0, 1), "");
  }
  // A blank id outside the frame: no blank probability, every id a candidate: token 0 held
  // for both frames wins (0.36), and it has no piece.
  auto noBlank = ctcBeamSearchHypotheses(frames, vocabulary, nullptr, 8, 0, 0, 7, 2);
  ASSERT_FALSE(noBlank.empty());
  EXPECT_EQ(noBlank[0].prefix, std::vector<int>{0});
  EXPECT_NEAR(noBlank[0].total(), std::log(0.36f), 1e-5);
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 0, 0, 7, 2), "");
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 2, 5.0f, -100.0f, 0, 1), "a");
}

// Sum over every alignment of T frames, collapsed to its label sequence.
std::map<std::vector<int>, double> enumerate(const Frames& frames, int blank) {
  std::map<std::vector<int>, double> sums;
  const int width = static_cast<int>(frames[0].size());
  std::vector<int> path(frames.size(), 0);
  for (;;) {
    double p = 1.0;
    std::vector<int> labels;
    int previous = -1;
    for (std::size_t t = 0; t < frames.size(); ++t) {
      p *= std::exp(static_cast<double>(frames[t][path[t]]));
      if (path[t] != blank && path[t] != previous) labels.push_back(path[t]);
      previous = path[t];
    }
    sums[labels] += p;
    std::size_t t = 0;
    while (t < path.size() && ++path[t] == width) path[t++] = 0;
    if (t == path.size()) break;
  }
  return sums;
}

TEST(CtcDecodingTest, BeamProbabilitiesEqualExhaustiveEnumeration) {
  std::mt19937 random(42);
  std::uniform_real_distribution<float> uniform(0.05f, 1.0f);
  const CtcVocabulary vocabulary{{0, "\u2581x"}, {1, "y"}, {2, "\u2581z"}, {3, "w"}};
  int decided = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const int frameCount = 1 + trial % 5;
    const int width = 2 + trial % 3;
    const int blank = trial % 2 == 0 ? 0 : width - 1;
    Frames frames(frameCount, std::vector<float>(width));
    for (auto& frame : frames) {
      float sum = 0;
      for (auto& v : frame) sum += (v = uniform(random));
      for (auto& v : frame) v = std::log(v / sum);
    }
    const auto exact = enumerate(frames, blank);
    const auto beams =
        ctcBeamSearchHypotheses(frames, vocabulary, nullptr, 100000, 0, 0, blank, width);
    // Entries reached only through an impossible path (probability 0) are kept too.
    std::size_t possible = 0;
    for (const auto& beam : beams) {
      if (beam.totalAcoustic() == kNegInf) continue;
      ++possible;
      ASSERT_TRUE(exact.count(beam.prefix)) << trial;
      EXPECT_NEAR(beam.totalAcoustic(), std::log(exact.at(beam.prefix)), 1e-4) << trial;
    }
    EXPECT_EQ(possible, exact.size()) << trial;
    // The text is the most probable label sequence's, when that one is clear.
    std::vector<double> sorted;
    for (const auto& [labels, p] : exact) sorted.push_back(p);
    std::sort(sorted.rbegin(), sorted.rend());
    if (sorted.size() > 1 && sorted[0] < sorted[1] * 1.001) continue;
    const auto best = std::max_element(exact.begin(), exact.end(), [](auto& a, auto& b) {
                        return a.second < b.second;
                      })->first;
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 100000, 0, 0, blank, width),
              decodeCtcTokenIds(best, vocabulary))
        << trial;
    ++decided;
  }
  EXPECT_GT(decided, 40);
}

// Random log-probabilities drawn from the raw 32-bit output of the generator (the same on
// every standard library): a floor, then a peak on the blank or on one or two tokens.
Frames randomFrames(std::uint32_t seed, int count, int tokens, int blank) {
  std::mt19937 random(seed);
  const auto unit = [&] { return static_cast<float>(random() >> 8) / 16777216.0f; };
  Frames frames(count, std::vector<float>(tokens));
  for (auto& frame : frames) {
    for (float& v : frame) v = -6.0f - 4.0f * unit();
    if (unit() < 0.5f) {
      frame[blank] = -0.2f - 0.3f * unit();
    } else {
      frame[random() % tokens] = -0.3f - unit();
      frame[random() % tokens] = -0.8f - unit();
    }
  }
  return frames;
}

// Word pieces "▁a", "b", "c", "▁d", … and a model that knows the one- and two-letter words.
CtcVocabulary letterVocabulary(int tokens) {
  CtcVocabulary vocabulary;
  for (int id = 0; id < tokens; ++id) {
    vocabulary[id] = std::string(id % 3 == 0 ? "\u2581" : "") + static_cast<char>('a' + id);
  }
  return vocabulary;
}

ARPALanguageModel letterModel() {
  ARPALanguageModel lm;
  for (char a = 'a'; a <= 'l'; ++a) {
    lm.unigrams[std::string(1, a)] = {-2.0f - 0.1f * (a - 'a'), -0.3f};
    for (char b = 'a'; b <= 'f'; ++b) lm.unigrams[std::string{a, b}] = {-3.0f, -0.2f};
  }
  lm.bigrams["a"]["db"] = {-0.5f, 0.0f};
  lm.bigrams["ab"]["g"] = {-0.4f, 0.0f};
  return lm;
}

// FNV-1a of a text, so that the table below holds long expected texts in one number.
std::uint64_t fingerprint(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
  return hash;
}

// The search keys hypotheses by prefix-tree nodes; these are the results of the earlier search,
// which keyed them by whole token sequences, on random frames: the best text (its length and
// fingerprint), its total, and how many hypotheses are left.
TEST(CtcDecodingTest, BeamSearchKeepsItsResultsOnRandomFrames) {
  const ARPALanguageModel lm = letterModel();
  const struct {
    std::uint32_t seed;
    int frames, tokens, width, candidates;
    bool blankLast, withLm;
    std::size_t length;
    std::uint64_t text;
    float total;
    std::size_t hypotheses;
  } cases[] = {
      {1, 20, 5, 1, 1, false, false, 8, 0x6e5742ad21b90709ull, -11.4072f, 1},
      {2, 40, 6, 4, 2, true, false, 16, 0xc15239ddb97341ebull, -23.2022f, 4},
      {3, 60, 8, 8, 3, false, true, 25, 0x356783363f93be5aull, -46.6301f, 8},
      {4, 80, 10, 3, 10, true, true, 36, 0xcd9152904d5ddb1bull, -69.0391f, 3},
      {5, 120, 12, 12, 4, false, false, 58, 0x68d11f142108abc0ull, -67.0445f, 12},
      {6, 150, 7, 6, 6, true, true, 60, 0x2c4db8c238a7b92aull, -119.9269f, 6},
      {7, 200, 16, 10, 5, false, true, 90, 0xacd327ca9c1b113eull, -172.5661f, 10},
      {8, 250, 9, 2, 8, true, false, 155, 0x53c02004a1a5b242ull, -150.2537f, 2},
      {9, 300, 12, 16, 3, false, true, 140, 0xd4bc2e9ad93397daull, -269.1902f, 16},
      {10, 400, 20, 8, 8, true, true, 176, 0x8449a4951ecc4300ull, -397.1043f, 8},
      {11, 30, 4, 20, 3, false, false, 13, 0xb769a8e7e882f6d8ull, -18.4729f, 20},
      {12, 500, 11, 5, 2, false, true, 236, 0x63a98f2e7597050aull, -448.7977f, 5},
  };
  for (const auto& c : cases) {
    const int blank = c.blankLast ? c.tokens - 1 : 0;
    const Frames frames = randomFrames(c.seed, c.frames, c.tokens, blank);
    const CtcVocabulary vocabulary = letterVocabulary(c.tokens);
    const ARPALanguageModel* model = c.withLm ? &lm : nullptr;
    const auto beams = ctcBeamSearchHypotheses(frames, vocabulary, model, c.width, 0.3f, 0.5f,
                                               blank, c.candidates);
    ASSERT_FALSE(beams.empty()) << c.seed;
    const std::string text = decodeCtcTokenIds(beams[0].prefix, vocabulary);
    EXPECT_EQ(text.size(), c.length) << c.seed;
    EXPECT_EQ(fingerprint(text), c.text) << c.seed << ": " << text;
    EXPECT_NEAR(beams[0].total(), c.total, 1e-3) << c.seed;
    EXPECT_EQ(beams.size(), c.hypotheses) << c.seed;
    EXPECT_EQ(ctcBeamSearch(frames, vocabulary, model, c.width, 0.3f, 0.5f, blank, c.candidates),
              text)
        << c.seed;
  }
}

// The search step by step as the algorithm states it: hypotheses keyed by their whole token
// sequence, the next frame's kept in the order they are first written, stable sorts. Slow
// (every step copies a prefix), so only for short inputs.
std::vector<CtcBeam> referenceSearch(const Frames& logProbs, const CtcVocabulary& vocabulary,
                                     const ARPALanguageModel* lm, std::size_t width, float lmWeight,
                                     float wordBonus, int blank, std::size_t candidates) {
  const std::string mark = "\u2581";
  const auto joined = [](const std::vector<std::string>& pieces) {
    std::string word;
    for (const auto& piece : pieces) word += piece;
    return word;
  };
  std::vector<CtcBeam> beams{CtcBeam{{}, 0.0f, kNegInf, 0.0f, {}, std::nullopt}};
  for (const auto& frame : logProbs) {
    const auto lp = [&](int id) {
      return id >= 0 && static_cast<std::size_t>(id) < frame.size() ? frame[id] : kNegInf;
    };
    std::vector<int> tokens;
    for (int id = 0; id < static_cast<int>(logProbs[0].size()); ++id) {
      if (id != blank) tokens.push_back(id);
    }
    std::stable_sort(tokens.begin(), tokens.end(), [&](int a, int b) { return lp(a) > lp(b); });
    tokens.resize(std::min(tokens.size(), candidates));
    std::vector<CtcBeam> next;
    std::map<std::vector<int>, std::size_t> index;
    const auto add = [&](const std::vector<int>& prefix, bool toBlank, float value,
                         const CtcBeam& fresh) {
      const auto [found, made] = index.try_emplace(prefix, next.size());
      if (made) {
        next.push_back(fresh);
        next.back().prefix = prefix;
        next.back().pBlank = next.back().pNonBlank = kNegInf;
      }
      CtcBeam& entry = next[found->second];
      float& p = toBlank ? entry.pBlank : entry.pNonBlank;
      p = made ? value : logAddExp(p, value);
    };
    for (const CtcBeam& h : beams) {
      const float acoustic = logAddExp(h.pBlank, h.pNonBlank);
      add(h.prefix, true, lp(blank) + acoustic, h);
      for (int c : tokens) {
        CtcBeam grown = h;
        if (lm != nullptr) {
          const auto piece = vocabulary.count(c) ? vocabulary.at(c) : std::string();
          if (!piece.starts_with(mark)) {
            grown.wordPieces.push_back(piece);
          } else {
            const std::string word = joined(h.wordPieces);
            if (!word.empty()) {
              grown.lmScore = h.lmScore + (wordBonus + lmWeight * lm->score(word, h.prevWord));
              grown.prevWord = word;
            }
            grown.wordPieces.clear();
            if (piece.size() > mark.size()) grown.wordPieces.push_back(piece.substr(mark.size()));
          }
        }
        std::vector<int> extended = h.prefix;
        extended.push_back(c);
        if (!h.prefix.empty() && h.prefix.back() == c) {
          add(h.prefix, false, h.pNonBlank + lp(c), h);
          add(extended, false, h.pBlank + lp(c), grown);
        } else {
          add(extended, false, acoustic + lp(c), grown);
        }
      }
    }
    std::stable_sort(next.begin(), next.end(),
                     [](const CtcBeam& a, const CtcBeam& b) { return a.total() > b.total(); });
    next.resize(std::min(next.size(), width));
    beams = std::move(next);
  }
  for (CtcBeam& beam : beams) {
    const std::string word = joined(beam.wordPieces);
    if (lm != nullptr && !word.empty()) {
      beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
    }
  }
  std::stable_sort(beams.begin(), beams.end(),
                   [](const CtcBeam& a, const CtcBeam& b) { return a.total() > b.total(); });
  return beams;
}

// Every hypothesis, in order, bit for bit as the step-by-step search: frames of several lengths,
// narrow and wide beams, every token a candidate, and values on a coarse grid so that many
// totals tie (the earlier hypothesis stays first).
TEST(CtcDecodingTest, BeamSearchMatchesTheStepByStepSearch) {
  const ARPALanguageModel lm = letterModel();
  const struct {
    std::uint32_t seed;
    int frames, tokens, width, candidates;
    bool blankLast, withLm, grid;
  } cases[] = {
      {21, 40, 6, 4, 2, false, false, false},   {22, 200, 9, 8, 4, true, true, false},
      {23, 300, 12, 10, 5, false, true, false}, {24, 80, 5, 64, 5, false, false, false},
      {25, 80, 8, 40, 8, true, true, false},    {26, 250, 7, 6, 3, false, true, true},
      {27, 100, 6, 30, 6, true, false, true},   {28, 300, 10, 3, 10, false, false, true},
  };
  for (const auto& c : cases) {
    const int blank = c.blankLast ? c.tokens - 1 : 0;
    Frames frames = randomFrames(c.seed, c.frames, c.tokens, blank);
    if (c.grid) {
      for (auto& frame : frames) {
        for (float& v : frame) v = std::round(v * 2.0f) / 2.0f;
      }
    }
    const CtcVocabulary vocabulary = letterVocabulary(c.tokens);
    const ARPALanguageModel* model = c.withLm ? &lm : nullptr;
    const auto expected =
        referenceSearch(frames, vocabulary, model, c.width, 0.3f, 0.5f, blank, c.candidates);
    const auto beams = ctcBeamSearchHypotheses(frames, vocabulary, model, c.width, 0.3f, 0.5f,
                                               blank, c.candidates);
    ASSERT_EQ(beams.size(), expected.size()) << c.seed;
    for (std::size_t i = 0; i < beams.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "seed " << c.seed << ", hypothesis " << i);
      EXPECT_EQ(beams[i].prefix, expected[i].prefix);
      EXPECT_EQ(beams[i].pBlank, expected[i].pBlank);
      EXPECT_EQ(beams[i].pNonBlank, expected[i].pNonBlank);
      EXPECT_EQ(beams[i].lmScore, expected[i].lmScore);
      EXPECT_EQ(beams[i].wordPieces, expected[i].wordPieces);
      EXPECT_EQ(beams[i].prevWord, expected[i].prevWord);
    }
  }
}

TEST(CtcDecodingTest, LanguageModelScoresCompletedWordsAndTheLastOne) {
  // Tokens: 1 "▁new", 2 "▁york", 3 "▁yolk", 4 "▁" (mark alone); blank 0.
  const CtcVocabulary vocabulary{{1, "\u2581new"}, {2, "\u2581york"}, {3, "\u2581yolk"}};
  ARPALanguageModel lm;
  lm.unigrams["new"] = {-1.0f, 0.0f};
  lm.unigrams["york"] = {-6.0f, 0.0f};
  lm.unigrams["yolk"] = {-6.0f, 0.0f};
  lm.bigrams["new"]["york"] = {-0.1f, 0.0f};
  // "yolk" is acoustically a little better than "york" in the second word.
  Frames frames{{std::log(0.1f), std::log(0.9f), std::log(0.0001f), std::log(0.0001f)},
                {std::log(0.1f), std::log(0.0001f), std::log(0.4f), std::log(0.5f)}};
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, nullptr, 8, 0, 0, 0, 3), "new yolk");
  EXPECT_EQ(ctcBeamSearch(frames, vocabulary, &lm, 8, 1.0f, 0.0f, 0, 3), "new york");
  auto beams = ctcBeamSearchHypotheses(frames, vocabulary, &lm, 8, 1.0f, 0.5f, 0, 3);
  ASSERT_FALSE(beams.empty());
  EXPECT_EQ(beams[0].prefix, (std::vector<int>{1, 2}));
  // "new" after nothing, then "york" after "new" in the final scoring, each with the bonus.
  EXPECT_NEAR(beams[0].lmScore, (0.5f - 1.0f) + (0.5f - 0.1f), 1e-5);
  EXPECT_EQ(beams[0].prevWord, "new");
  EXPECT_EQ(beams[0].wordPieces, std::vector<std::string>{"york"});
}

// Float16, transposed and short-frame inputs read only what exists (run under ASan).
TEST(CtcDecodingTest, MultiArrayFormsConvertReadStridesAndRefuseOthers) {
  const CtcVocabulary vocabulary{{1, "a"}, {2, "b"}};
  const Frames frames{peaked(1, 3), peaked(0, 3), peaked(1, 3), peaked(2, 3)};
  const std::string expected = "aab";
  ASSERT_EQ(ctcGreedyDecode(frames, vocabulary, 0), expected);

  auto dense = coreml::MLMultiArray::make({1, 4, 3}, coreml::MLMultiArrayDataType::float32);
  auto half = coreml::MLMultiArray::make({1, 4, 3}, coreml::MLMultiArrayDataType::float16);
  // Stored vocabulary-major: [1, T, V] over [V][T] memory.
  std::vector<float> transposedData(12);
  auto transposed = coreml::MLMultiArray::make(transposedData.data(), {1, 4, 3},
                                               coreml::MLMultiArrayDataType::float32, {12, 1, 4});
  for (int t = 0; t < 4; ++t) {
    for (int v = 0; v < 3; ++v) {
      float* d = static_cast<float*>(dense->dataPointer());
      d[t * 3 + v] = frames[t][v];
      static_cast<std::uint16_t*>(half->dataPointer())[t * 3 + v] =
          coreml::floatToHalf(frames[t][v]);
      transposedData[v * 4 + t] = frames[t][v];
    }
  }
  for (const auto* array : {dense.get(), half.get(), transposed.get()}) {
    EXPECT_EQ(ctcGreedyDecode(*array, vocabulary, 0), expected);
    EXPECT_EQ(ctcBeamSearch(*array, vocabulary, nullptr, 4, 0, 0, 0, 2), expected);
  }
  auto ints = coreml::MLMultiArray::make({1, 4, 3}, coreml::MLMultiArrayDataType::int32);
  auto rank2 = coreml::MLMultiArray::make({4, 3}, coreml::MLMultiArrayDataType::float32);
  for (const auto* array : {ints.get(), rank2.get()}) {
    EXPECT_EQ(ctcGreedyDecode(*array, vocabulary, 0), "");
    EXPECT_EQ(ctcBeamSearch(*array, vocabulary, nullptr, 4, 0, 0, 0, 2), "");
  }
  // Greedy over a row of −∞ picks index 0 (the blank here).
  auto empty = coreml::MLMultiArray::make({1, 1, 3}, coreml::MLMultiArrayDataType::float32);
  std::fill_n(static_cast<float*>(empty->dataPointer()), 3, kNegInf);
  EXPECT_EQ(ctcGreedyDecode(*empty, vocabulary, 0), "");

  // A later frame shorter than the first: its missing tokens are impossible.
  const Frames shortFrames{peaked(2, 3), {std::log(0.3f), std::log(0.7f)}, {0.0f}};
  EXPECT_EQ(ctcBeamSearch(shortFrames, vocabulary, nullptr, 4, 0, 0, 0, 2), "ba");
}

}  // namespace
}  // namespace drovan
