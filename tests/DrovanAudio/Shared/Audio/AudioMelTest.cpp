/*
 * Checks the mel spectrogram code against a stored reference table and against itself. A generated
 * signal goes through the simple, the flat and the frame-range computations, whose layouts differ:
 * some are ordered by frame, others by mel band. Further tests pin frame counts for short, empty
 * and padded input, the log floor, the pre-emphasis carried over from an earlier sample, and the
 * window and filterbank.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "Shared/Audio/AudioMel.h"

namespace drovan {
namespace {

using Mel = AudioMelSpectrogram;

// The signal tests/fixtures/mel/make_reference.py computes its table from.
std::vector<float> referenceSignal() {
  std::vector<float> out(2000);
  // The fixed start value makes the noise repeatable. The state stays below 2^31, so the 64-bit
  // product cannot overflow, and the noise is scaled to the range from -1 up to 1.
  std::uint64_t state = 12345;
  for (std::size_t i = 0; i < out.size(); ++i) {
    state = (1103515245ull * state + 12345ull) % (1ull << 31);
    const double noise = static_cast<double>(state) / static_cast<double>(1ull << 31) * 2.0 - 1.0;
    const double tone = std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0);
    out[i] = static_cast<float>(0.3 * noise + 0.5 * tone);
  }
  return out;
}

// Frame-major tables by name.
std::vector<std::vector<double>> referenceTable(const std::string& name) {
  // The file is a sequence of tables, each with a name, a row count and a column count ahead of
  // its values.
  std::ifstream in(std::string(DROVAN_SOURCE_DIR) + "/tests/fixtures/mel/reference.txt");
  std::string word;
  std::size_t rows = 0, cols = 0;
  while (in >> word >> rows >> cols) {
    std::vector<std::vector<double>> table(rows, std::vector<double>(cols));
    for (auto& row : table)
      for (auto& value : row) in >> value;
    // The name is compared only after the values are read, because that leaves the stream at the
    // next table's header.
    if (word == name) return table;
  }
  ADD_FAILURE() << "no table " << name;
  return {};
}

TEST(AudioMelSpectrogramTest, CentredFeaturesMatchAnIndependentReference) {
  const auto audio = referenceSignal();
  const auto table = referenceTable("centred");
  ASSERT_EQ(table.size(), 14u);
  Mel mel;
  // The second argument is the sample that came before the signal, used by the pre-emphasis of the
  // first sample.
  const auto transposed = mel.computeFlatTransposed(audio, 0.25f);
  ASSERT_EQ(transposed.melLength, 14);
  ASSERT_EQ(transposed.numFrames, 14);
  double worst = 0;
  for (int i = 0; i < 14; ++i)
    for (int m = 0; m < 128; ++m)
      worst = std::max(worst, std::fabs(transposed.mel[i * 128 + m] - table[i][m]));
  EXPECT_LT(worst, 2e-3);
  // The mel-major form holds the same values, band by band.
  const auto flat = mel.computeFlat(audio, 0.25f);
  ASSERT_EQ(flat.numFrames, 14);
  // The same value sits at m * 14 + i in one layout and at i * 128 + m in the other. Equality is
  // exact because only the order may differ.
  for (int i = 0; i < 14; ++i)
    for (int m = 0; m < 128; ++m) ASSERT_EQ(flat.mel[m * 14 + i], transposed.mel[i * 128 + m]);
}

TEST(AudioMelSpectrogramTest, SimplePathMatchesTheReferenceWithoutEmphasisOrPadding) {
  const auto table = referenceTable("simple");
  const auto result = Mel().compute(referenceSignal());
  ASSERT_EQ(result.melLength, 11);
  ASSERT_EQ(result.mel.size(), 1u);
  ASSERT_EQ(result.mel[0].size(), 128u);
  double worst = 0;
  // This result is indexed by band and then frame, while the reference table is indexed by frame
  // and then band.
  for (int m = 0; m < 128; ++m)
    for (int i = 0; i < 11; ++i)
      worst = std::max(worst, std::fabs(result.mel[0][m][i] - table[i][m]));
  EXPECT_LT(worst, 2e-3);
}

TEST(AudioMelSpectrogramTest, FrameCountsPaddingAndEmptyInput) {
  Mel::Options options;
  // Frames are padded up to a multiple of 16: 101 real frames become 112. melLength keeps the real
  // count and numFrames includes the padding.
  options.padTo = 16;
  Mel padded(options);
  const std::vector<float> second(16000, 0.1f);
  const auto r = padded.computeFlatTransposed(second, 0);
  EXPECT_EQ(r.melLength, 101);
  EXPECT_EQ(r.numFrames, 112);
  for (std::size_t k = 101 * 128; k < r.mel.size(); ++k) ASSERT_EQ(r.mel[k], 0.0f);
  // The last real frame must hold data, which shows that the zeros start exactly after it.
  EXPECT_NE(r.mel[100 * 128], 0.0f);

  Mel mel;
  // With no frames the flat forms still return one frame of 128 zeros, marked by melLength 0, so
  // callers must check melLength and not numFrames. The nested form returns an empty result
  // instead.
  const auto noFrames = [](const Mel::FlatResult& x) {
    return x.melLength == 0 && x.numFrames == 1 && x.mel == std::vector<float>(128, 0.0f);
  };
  EXPECT_TRUE(noFrames(mel.computeFlatTransposed({}, 0)));
  EXPECT_TRUE(noFrames(mel.computeFlat({}, 0)));
  EXPECT_EQ(mel.compute({}).melLength, 0);
  EXPECT_TRUE(mel.compute({}).mel.empty());

  const struct {
    std::size_t samples;
    int prePaddedFrames;
  } prePadded[] = {{352, 0}, {353, 1}, {512, 1}, {671, 1}, {672, 2}};
  // The counts fit 1 + (n - 512) / 160 with division truncating towards zero: 353 samples give
  // -159 / 160 = 0 and so 1 frame, while 352 give -1 and so none.
  for (const auto& row : prePadded) {
    const std::vector<float> audio(row.samples, 0.2f);
    const auto x = mel.computeFlatTransposed(audio, 0, Mel::PaddingMode::prePadded);
    EXPECT_EQ(x.melLength, row.prePaddedFrames) << row.samples;
    if (row.prePaddedFrames == 0) {
      EXPECT_TRUE(noFrames(x));
    }
  }
  // Truncating division: 241...399 samples still give one frame, missing samples as zero.
  EXPECT_EQ(mel.compute(std::vector<float>(240, 0.2f)).melLength, 0);
  // Here the counts fit 1 + (n - 400) / 160: 241 samples give -159 / 160 = 0, hence one frame,
  // while 240 give -1, hence none.
  EXPECT_EQ(mel.compute(std::vector<float>(241, 0.2f)).melLength, 1);
  EXPECT_EQ(mel.compute(std::vector<float>(399, 0.2f)).melLength, 1);
}

TEST(AudioMelSpectrogramTest, FrameRangesHoldTheWholeSpectrogramsValues) {
  // Ranges touching the padded start, the first sample's emphasis, the middle and the end,
  // in both padding modes: every value equals the whole computation's, bit for bit.
  const auto audio = referenceSignal();
  for (const auto mode : {Mel::PaddingMode::center, Mel::PaddingMode::prePadded}) {
    Mel mel;
    const auto whole = mel.computeFlatTransposed(audio, 0.4f, mode);
    const long frames = mel.naturalFrameCount(audio.size(), mode);
    ASSERT_EQ(frames, whole.melLength);
    const struct {
      long first, count;
    } ranges[] = {{0, 1}, {0, frames}, {1, 3}, {2, frames - 2}, {frames - 1, 1}, {5, 4}};
    for (const auto& range : ranges) {
      SCOPED_TRACE(std::to_string(range.first) + "+" + std::to_string(range.count));
      const auto part =
          mel.computeFlatTransposedFrames(audio, 0.4f, mode, range.first, range.count);
      ASSERT_EQ(part.melLength, range.count);
      // Frames are stored whole, 128 values each, so a frame range is one contiguous slice of the
      // full result.
      const std::vector<float> expected(whole.mel.begin() + range.first * 128,
                                        whole.mel.begin() + (range.first + range.count) * 128);
      EXPECT_EQ(part.mel, expected);
    }
  }
  Mel mel;
  EXPECT_EQ(mel.naturalFrameCount(0, Mel::PaddingMode::center), 0);
  EXPECT_EQ(mel.naturalFrameCount(16000, Mel::PaddingMode::center), 101);
  EXPECT_EQ(mel.naturalFrameCount(352, Mel::PaddingMode::prePadded), 0);
  // Asking for 3 frames of an empty signal yields none.
  EXPECT_EQ(mel.computeFlatTransposedFrames({}, 0, Mel::PaddingMode::center, 0, 3).melLength, 0);
}

TEST(AudioMelSpectrogramTest, FramesPastTheSignalSitAtTheFloorInBothModes) {
  for (auto mode : {Mel::LogFloorMode::additive, Mel::LogFloorMode::clamped}) {
    Mel::Options options;
    options.logFloorMode = mode;
    options.logFloor = 1e-10f;
    Mel mel(options);
    const std::vector<float> audio(1000, 0.3f);
    // The last argument asks for 12 frames, far more than 1000 samples fill, so the final frame
    // sees only zeros.
    const auto r = mel.computeFlatTransposed(audio, 0, Mel::PaddingMode::prePadded, 12);
    ASSERT_EQ(r.melLength, 12);
    // With zero energy, adding the floor and clamping to it both give log(1e-10), so the two modes
    // must agree here.
    for (int m = 0; m < 128; ++m) EXPECT_FLOAT_EQ(r.mel[11 * 128 + m], std::log(1e-10f));
    EXPECT_GT(r.mel[0 * 128 + 10], std::log(1e-10f) + 1);
  }
}

TEST(AudioMelSpectrogramTest, PreEmphasisCarriesTheLastSampleOnlyWhenEnabled) {
  std::vector<float> audio(800);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = std::sin(0.05f * static_cast<float>(i));
  Mel emphasised;
  // Only the carried sample differs between the two calls, so any change in the output comes from
  // it. With a coefficient of 0 it is multiplied away, and the outputs must be identical.
  EXPECT_NE(emphasised.computeFlatTransposed(audio, 0.0f).mel,
            emphasised.computeFlatTransposed(audio, 0.9f).mel);
  Mel::Options options;
  options.preemph = 0;
  Mel plain(options);
  EXPECT_EQ(plain.computeFlatTransposed(audio, 0.0f).mel,
            plain.computeFlatTransposed(audio, 0.9f).mel);
}

TEST(AudioMelSpectrogramTest, WindowsFilterbankAndConstruction) {
  const auto symmetric = Mel::makeHannWindow(400, false);
  EXPECT_EQ(symmetric.front(), 0.0f);
  EXPECT_NEAR(symmetric.back(), 0.0f, 1e-6f);
  const auto periodic = Mel::makeHannWindow(400, true);
  EXPECT_EQ(periodic[0], 0.0f);
  // The periodic window divides by 400, so index 200 is exactly its middle. The symmetric one
  // divides by 399 and returns to zero at its last sample.
  EXPECT_FLOAT_EQ(periodic[200], 1.0f);

  // Every band peaks at its centre with weight 2 / (upper − lower) and is zero outside.
  const auto bank = Mel::makeMelFilterbank(512, 40, 16000, 0, 8000);
  const float melMax = Mel::hzToMel(8000);
  for (int m = 0; m < 40; ++m) {
    // Forty bands need 42 edges evenly spaced in mel, numbered 0 to 41; band m runs from edge m to
    // edge m + 2 and so overlaps its neighbours.
    const float lower = Mel::melToHz(melMax * m / 41), upper = Mel::melToHz(melMax * (m + 2) / 41);
    for (int k = 0; k < 257; ++k) {
      const float f = k * 16000.0f / 512;
      if (f < lower || f > upper) {
        ASSERT_EQ(bank[m][k], 0.0f) << m << " " << k;
      }
      // The small factor leaves room for float rounding at the peak.
      ASSERT_LE(bank[m][k], 2.0f / (upper - lower) * 1.0001f);
    }
  }

  Mel::Options bad;
  // A supplied window must have the configured length, and a supplied filterbank one weight per
  // band and bin. Here 399 misses the window length by one, and 256 bins miss the 257 of a
  // 512-point transform.
  bad.window = std::vector<float>(399, 1.0f);
  EXPECT_THROW(Mel{bad}, std::invalid_argument);
  Mel::Options badBank;
  badBank.filterbank = std::vector<float>(128 * 256, 0.0f);
  EXPECT_THROW(Mel{badBank}, std::invalid_argument);
  Mel::Options given;
  given.nMels = 2;
  given.filterbank = std::vector<float>(2 * 257, 0.0f);
  (*given.filterbank)[257 + 3] = 1.0f;
  // The flat bank is stored band by band, so index 257 + 3 is band 1, bin 3.
  Mel custom(given);
  EXPECT_EQ(custom.getFilterbank()[1][3], 1.0f);
}

}  // namespace
}  // namespace drovan
