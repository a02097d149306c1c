/*
 * Checks the mel front end at two levels: the per-bin normalization on a matrix small enough to
 * verify by hand, then the whole extractor on full windows of audio. Both tests rest on one
 * contract: frames past the valid length come out as exact zeros, and the valid frames of a bin
 * are centred on a mean of zero. The features are stored bin by bin, so frame t of a bin sits at
 * bin * frames + t.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ASR/Streaming/Unified/UnifiedMelExtractor.h"
#include "ASR/Types/ASRError.h"
#include "coreml/MLMultiArray.h"

namespace drovan {
namespace {

TEST(UnifiedMelExtractorTest, PerBinNormalizationMatchesNumpy) {
  // 6 frames x 3 bins, frame-major; expected values computed with numpy in float32.
  const std::vector<float> input = {-3.996f, -3.104f, -4.822f, -6.672f, -5.364f, -6.975f,
                                    -3.820f, 0.021f,  -5.477f, -5.861f, -2.530f, -2.929f,
                                    -3.684f, -6.791f, -4.088f, -1.914f, -8.033f, -5.373f};
  const std::vector<float> zeros(18, 0.0f);
  // Two valid frames pin down the divisor. Bin 0 holds -3.996 and -6.672, so the mean is -5.334
  // and each value lies 1.338 away from it; the deviation over n - 1 is about 1.8922, which gives
  // 0.7071, whereas dividing by n would give 1. The input runs frame by frame, but the expected
  // values run bin by bin, six frames to a bin.
  const std::vector<float> two = {0.707103f, -0.707103f, 0, 0, 0, 0,
                                  0.707102f, -0.707102f, 0, 0, 0, 0,
                                  0.707102f, -0.707102f, 0, 0, 0, 0};
  const std::vector<float> five = {0.592679f, -1.36391f,  0.721364f,  -0.770937f, 0.820802f, 0,
                                   0.170585f, -0.686895f, 1.35626f,   0.38837f,   -1.22832f, 0,
                                   0.023895f, -1.39728f,  -0.408465f, 1.27345f,   0.508402f, 0};
  const std::vector<float> six = {0.193202f,  -1.38065f, 0.296714f,  -0.903669f, 0.3767f,
                                  1.4177f,    0.400924f, -0.356569f, 1.44834f,   0.593314f,
                                  -0.834862f, -1.25115f, 0.0889724f, -1.48117f,  -0.388708f,
                                  1.46951f,   0.624266f, -0.312863f};
  // The valid count is clamped to the frames there are: -3 behaves like 0 and 9 like 6. A single
  // frame equals its own mean and has no n - 1 deviation, so it gives zeros as well.
  const std::vector<std::pair<std::int64_t, const std::vector<float>*>> cases = {
      {-3, &zeros}, {0, &zeros}, {1, &zeros}, {2, &two}, {5, &five}, {6, &six}, {9, &six}};
  for (const auto& [valid, expected] : cases) {
    SCOPED_TRACE(valid);
    // Prefilled with 42 so that an entry the call fails to write, padding included, cannot pass
    // for a zero.
    std::vector<float> out(18, 42.0f);
    normalizeMelBins(input, 6, 3, valid, out);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], (*expected)[i], 2e-5) << i;
  }
}

TEST(UnifiedMelExtractorTest, WindowsOfBothRecognizers) {
  for (const std::int64_t windowSamples : {122880, 240000}) {
    SCOPED_TRACE(windowSamples);
    UnifiedMelExtractor extractor(128, windowSamples);
    // 122880 samples make 769 frames and 240000 make 1501.
    const std::int64_t frames = windowSamples / 160 + 1;
    EXPECT_EQ(extractor.totalFrames, frames);
    std::vector<float> window(windowSamples, 0.0f);
    for (std::size_t i = 0; i < 48000; ++i) {
      window[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) *
                  std::sin(0.0003f * static_cast<float>(i));
    }
    struct Case {
      std::int64_t validSamples, validFrames;
    };
    // Only whole steps of 160 samples count as valid frames: 159 samples give 0 and 48000 give
    // 300. Twice the window is capped at the frame total, so for the smaller window 1536 becomes
    // 769, not 768.
    for (const auto& c :
         {Case{159, 0}, Case{160, 1}, Case{48000, 300}, Case{windowSamples * 2, frames}}) {
      SCOPED_TRACE(c.validSamples);
      const auto features = extractor.extract(window, c.validSamples);
      ASSERT_EQ(features.mel->shape(), (std::vector<std::int64_t>{1, 128, frames}));
      EXPECT_EQ(features.melLength->dataType(), coreml::MLMultiArrayDataType::int32);
      EXPECT_EQ(static_cast<const std::int32_t*>(features.melLength->dataPointer())[0],
                c.validFrames);
      const auto* mel = static_cast<const float*>(features.mel->dataPointer());
      for (std::int64_t bin = 0; bin < 128; bin += 17) {
        double sum = 0;
        bool finite = true;
        for (std::int64_t t = 0; t < frames; ++t) {
          const float value = mel[bin * frames + t];
          finite = finite && std::isfinite(value);
          if (t < c.validFrames) {
            sum += value;
          } else {
            ASSERT_EQ(value, 0.0f) << "bin " << bin << " frame " << t;
          }
        }
        EXPECT_TRUE(finite);
        if (c.validFrames > 0) {
          EXPECT_NEAR(sum / static_cast<double>(c.validFrames), 0.0, 1e-3);
        }
      }
    }
    // One sample short of a window is refused although only 10 samples are declared valid: the
    // buffer length is checked apart from the valid count.
    std::vector<float> wrong(static_cast<std::size_t>(windowSamples - 1), 0.0f);
    EXPECT_THROW(extractor.extract(wrong, 10), ASRError);
  }
}

}  // namespace
}  // namespace drovan
