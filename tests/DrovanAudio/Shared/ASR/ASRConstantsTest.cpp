/*
 * Pins the arithmetic that turns sample counts into encoder frames and minimum lengths, and the
 * choice of punctuation tokens.
 */
#include <gtest/gtest.h>

#include "Shared/ASR/ASRConstants.h"

namespace drovan {
namespace {

TEST(ASRConstantsTest, DerivedFrameAndSampleCounts) {
  // Partial frames round up: 1281 samples need 2 frames, and 240000 / 1280 = 187.5 becomes 188.
  for (auto [samples, frames] :
       {std::pair<std::int64_t, int>{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}})
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
  // The minimum is 0.3 s at the given rate, as in 44100 * 0.3 = 13230.
  for (auto [rate, minimum] : {std::pair{16000, 4800}, {44100, 13230}, {48000, 14400}})
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(rate), minimum) << rate;
  EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, 1280);
  EXPECT_DOUBLE_EQ(ASRConstants::secondsPerEncoderFrame, 0.08);
  EXPECT_EQ(ASRConstants::maxModelSamples,
            ASRConstants::sampleRate * ASRConstants::maxDurationSeconds);
}

TEST(ASRConstantsTest, PunctuationIdsTakeOneLeadingMarkOrBlankOnly) {
  const std::unordered_map<int, std::string> vocabulary{
      {0, "\u2581."}, {1, "?"},  {2, " !"},     {3, "\u2581\u2581."}, {4, "\u3002"},
      {5, "\u2581a"}, {6, ".."}, {7, "\uFF01"}, {8, "\u2581 ."}};
  // Id 3 has two leading marks and id 8 a mark plus a space, so both are left out.
  EXPECT_EQ(ASRConstants::punctuationTokenIds(vocabulary), (std::set<int>{0, 1, 2, 4, 7}));
}

}  // namespace
}  // namespace drovan
