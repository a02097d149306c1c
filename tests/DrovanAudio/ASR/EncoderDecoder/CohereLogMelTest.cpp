/*
 * Tests the log-mel features computed for the Cohere speech model: their values, normalization,
 * refused configurations and the fitting to a fixed frame count. Values are compared with a Python
 * reference run as a separate process, with samples and results passed as raw float files in a
 * temporary directory. The other tests rely on properties that can be worked out by hand, such as
 * a zero mean or the position of the window's zeros. One configuration is the base throughout, and
 * a test that needs another changes its own copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <vector>

#include "ASR/Cohere/CohereAsrError.h"
#include "ASR/Cohere/CohereLogMel.h"
#include "audio/TestAudio.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using test_support::audio::shellQuote;
using test_support::audio::TempDir;

CohereMelSpectrogram::Config modelConfig() {
  // The order is positional. The same numbers are passed as text to the reference script below,
  // where 1 / 2^24 appears as 5.9604645e-08, so a change here needs the same change there.
  return {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 1.0f / (1 << 24), 1e-5f};
}

// Takes the count from the file size, so the file must be bare native-endian floats without a
// header. A missing file makes file_size throw.
std::vector<float> readFloats(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> values(fs::file_size(file) / sizeof(float));
  in.read(reinterpret_cast<char*>(values.data()),
          static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

// A sox chirp (and slices of it) against the same features computed in double precision by
// numpy and scipy, written independently of the implementation.
TEST(CohereLogMelTest, MatchesAnIndependentReference) {
  TempDir dir;
  const fs::path chirp = dir / "chirp.f32";
  test_support::audio::run("sox -n -r 16000 -c 1 -e floating-point -b 32 -t raw " +
                           shellQuote(chirp.string()) + " synth 1 sine 60-7600 vol 0.5");
  const auto samples = readFloats(chirp);
  ASSERT_EQ(samples.size(), 16000u);
  const CohereMelSpectrogram mel(modelConfig());
  EXPECT_EQ(mel.nFFT(), 512);

  struct Case {
    std::size_t samples;
    std::int64_t frames, valid;
  };
  // With a hop of 160, valid is samples / 160 rounded down and frames is one more: 161 samples
  // give 1 and 2, 320 give 2 and 3, and no samples still give one frame.
  const std::vector<Case> cases{{16000, 101, 100}, {161, 2, 1}, {320, 3, 2}, {0, 1, 0}};
  // One run of the reference for every case: its start (numpy and scipy) is most of its cost.
  std::string files;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const fs::path input = dir / ("in" + std::to_string(k) + ".f32");
    // The stream closes at the end of each pass, so every input is fully written before the script
    // starts.
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(cases[k].samples * sizeof(float)));
    files += shellQuote(input.string()) + " " +
             shellQuote((dir / ("out" + std::to_string(k) + ".f32")).string()) + " ";
  }
  test_support::audio::run("/usr/bin/python3 " DROVAN_SOURCE_DIR
                           "/tests/support/cohere-mel-reference.py " +
                           files + "16000 400 160 128 0 8000 0.97 2 5.9604645e-08 1e-5");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const auto reference = readFloats(dir / ("out" + std::to_string(k) + ".f32"));
    // The reference file opens with two floats, the frame count and the valid count. Both are
    // asserted because the indexing below depends on them.
    ASSERT_EQ(reference[0], static_cast<float>(c.frames));
    ASSERT_EQ(reference[1], static_cast<float>(c.valid));

    const auto result = mel.compute(std::span(samples.data(), c.samples));
    ASSERT_EQ(result.mel.size(), 128u);
    ASSERT_EQ(result.mel[0].size(), static_cast<std::size_t>(c.frames)) << c.samples;
    EXPECT_EQ(result.validFrames, c.valid);
    double worst = 0;
    for (std::size_t m = 0; m < 128; ++m) {
      for (std::int64_t t = 0; t < c.frames; ++t) {
        // Rows follow one another after the two leading values: with 101 frames, row 1 at frame 0
        // is at 2 + 101 = 103.
        const float expected = reference[2 + m * c.frames + t];
        worst = std::max(worst, std::abs(double(result.mel[m][t]) - expected));
      }
    }
    EXPECT_LT(worst, 2e-3) << c.samples << " samples";
  }
}

TEST(CohereLogMelTest, NormalizationAndEdges) {
  const CohereMelSpectrogram mel(modelConfig());
  // Normalized rows: mean 0, sample deviation near 1; the frame past the audio is zero.
  std::vector<float> noise = test_support::audio::makeNoise(16000, 7, 0.3f);
  const auto out = mel.compute(noise);
  for (std::size_t m : {0u, 60u, 127u}) {
    const auto& row = out.mel[m];
    const double mean = std::accumulate(row.begin(), row.begin() + 100, 0.0) / 100;
    double squares = 0;
    // Only the 100 valid frames count; the padded frame 100 would pull the mean and deviation.
    // Dividing by 99 below gives the sample deviation.
    for (int t = 0; t < 100; ++t) squares += (row[t] - mean) * (row[t] - mean);
    EXPECT_NEAR(mean, 0.0, 1e-4);
    EXPECT_NEAR(std::sqrt(squares / 99), 1.0, 1e-3);
    EXPECT_EQ(row[100], 0.0f);
  }
  // A constant row (silence) has no deviation: its valid values become 0.
  const auto silent = mel.compute(std::vector<float>(1600, 0.0f));
  for (const auto& row : silent.mel) {
    for (float v : row) EXPECT_EQ(v, 0.0f);
  }
  EXPECT_EQ(mel.validFrameCount(-5), 0);
  // 319 samples are one short of two hops, and the count rounds down.
  EXPECT_EQ(mel.validFrameCount(319), 1);

  // Pre-emphasis 0 leaves the signal alone; a single sample is never pre-emphasized.
  auto plain = modelConfig();
  plain.preemph = 0.0f;
  const CohereMelSpectrogram unfiltered(plain);
  const std::vector<float> one{0.5f};
  EXPECT_EQ(mel.compute(one).mel, unfiltered.compute(one).mel);
  // The noise has to differ; otherwise the equality for one sample would also hold if the filter
  // did nothing at all.
  EXPECT_NE(mel.compute(noise).mel, unfiltered.compute(noise).mel);
}

TEST(CohereLogMelTest, ConstructionRefusesUnusableConfigurations) {
  struct Case {
    int win, hop, mels;
  };
  // Each case spoils one field and leaves the other two usable, so the refusal can be traced to
  // that field. A window of 1 is refused, while 2 is accepted below.
  for (const auto& c : std::vector<Case>{{400, 0, 128},
                                         {400, -160, 128},
                                         {1, 160, 128},
                                         {0, 160, 128},
                                         {400, 160, 0},
                                         {1 << 25, 160, 128}}) {
    auto config = modelConfig();
    config.winLength = c.win;
    config.hopLength = c.hop;
    config.nMels = c.mels;
    try {
      CohereMelSpectrogram mel(config);
      FAIL() << c.win << "/" << c.hop << "/" << c.mels;
    } catch (const CohereAsrError& e) {
      EXPECT_EQ(e.errorCase(), CohereAsrError::Case::invalidInput);
    }
  }
  auto exact = modelConfig();
  // 400 is rounded up to the power of two 512, but a window that is already a power of two must
  // keep its size and not be doubled.
  exact.winLength = 512;
  EXPECT_EQ(CohereMelSpectrogram(exact).nFFT(), 512);
  exact.winLength = 2;
  EXPECT_EQ(CohereMelSpectrogram(exact).nFFT(), 2);
  // The window sits centred in the FFT frame: 400 values at 56 … 455, both ends zero.
  const CohereMelSpectrogram mel(modelConfig());
  const auto& window = mel.paddedWindow();
  // The padding on the left is (512 - 400) / 2 = 56 zeros. The window's own first value, at 56, is
  // zero as well, so the first positive one is at 57.
  EXPECT_EQ(window[55], 0.0f);
  EXPECT_EQ(window[56], 0.0f);
  EXPECT_GT(window[57], 0.0f);
  EXPECT_GT(window[454], 0.0f);
  EXPECT_EQ(window[456], 0.0f);
}

TEST(CohereLogMelTest, PadOrTruncate) {
  const std::vector<std::vector<float>> wide(2, std::vector<float>(4000, 1.0f));
  auto cut = CohereMelSpectrogram::padOrTruncate(wide, 3900, 3500);
  EXPECT_EQ(cut.mel[1].size(), 3500u);
  EXPECT_EQ(cut.featureLength, 3500);
  const std::vector<std::vector<float>> narrow(2, std::vector<float>(100, 1.0f));
  // The rows hold 100 frames but the length given is 99: the values are copied by row width, while
  // the reported length stays the one passed in.
  auto padded = CohereMelSpectrogram::padOrTruncate(narrow, 99, 3500);
  EXPECT_EQ(padded.mel[0].size(), 3500u);
  EXPECT_EQ(padded.mel[0][99], 1.0f);
  EXPECT_EQ(padded.mel[0][100], 0.0f);
  EXPECT_EQ(padded.featureLength, 99);
  // With no rows there is nothing to describe, so the length becomes 0 whatever was passed.
  EXPECT_EQ(CohereMelSpectrogram::padOrTruncate({}, 50, 3500).featureLength, 0);
}

}  // namespace
}  // namespace drovan
