/*
 * Checks where long audio is cut, with a 30 s mark, a 40 s limit and a 5 s search at 16 kHz, and
 * which arguments are refused. The helper turns a split into piece lengths and checks on the way
 * that the pieces cover the input without gap or overlap.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioSplitter.h"
#include "audio/TestAudio.h"

namespace drovan {
namespace {

std::vector<std::size_t> pieceLengths(std::span<const float> samples) {
  std::vector<std::size_t> lengths;
  const float* expected = samples.data();
  for (const auto piece : splitAtQuietPoints(samples, 16000, 30, 40, 5)) {
    EXPECT_EQ(piece.data(), expected);  // contiguous views, in order
    expected += piece.size();
    lengths.push_back(piece.size());
  }
  EXPECT_EQ(expected, samples.data() + samples.size());
  return lengths;
}

TEST(LFM3AudioSplitterTest, CutsAtTheQuietestWindowBeforeEachMark) {
  // Empty input still gives one piece, of length 0.
  EXPECT_EQ(pieceLengths({}), (std::vector<std::size_t>{0}));
  const std::vector<float> fortySeconds(640000, 0.3f);
  // Exactly 40 s stays whole; the noisy input below is one sample longer and is cut.
  EXPECT_EQ(pieceLengths(fortySeconds), (std::vector<std::size_t>{640000}));

  // Loud noise with 20 ms of silence from 27.5 s: the cut lands 10 ms into it.
  auto noisy = test_support::audio::makeNoise(640001, 3, 0.8f);
  std::fill(noisy.begin() + 440000, noisy.begin() + 440320, 0.0f);
  EXPECT_EQ(pieceLengths(noisy), (std::vector<std::size_t>{440160, 199841}));

  // Equal energy everywhere: every cut at the earliest candidate, 25.01 s in.
  const std::vector<float> constant(1600000, 0.25f);
  // The search starts at 25 s, sample 400000, and the cut falls 160 samples later. After three
  // cuts 399520 samples remain, under the limit, so they form the last piece.
  EXPECT_EQ(pieceLengths(constant), (std::vector<std::size_t>{400160, 400160, 400160, 399520}));
}

TEST(LFM3AudioSplitterTest, ArgumentsOutsideThePreconditionsAreRefused) {
  const std::vector<float> samples(100);
  struct Case {
    int rate;
    double chunk, max, search;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The 100 samples would need no cut, so these throws show that arguments are checked even for
  // short input. A search of 0.01 s is shorter than 20 ms, and at a rate of 40 those 20 ms are
  // less than one sample.
  for (const auto& c : {Case{0, 30, 40, 5}, Case{16000, 30, 40, 31}, Case{16000, 30, 20, 5},
                        Case{16000, 30, 40, 0.01}, Case{40, 30, 40, 5}, Case{16000, 30, inf, 5},
                        Case{16000, std::nan(""), 40, 5}}) {
    EXPECT_THROW(splitAtQuietPoints(samples, c.rate, c.chunk, c.max, c.search), LFM3AudioError)
        << c.rate << " " << c.chunk << " " << c.max << " " << c.search;
  }
}

}  // namespace
}  // namespace drovan
