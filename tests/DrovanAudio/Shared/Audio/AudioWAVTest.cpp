/*
 * Checks AudioWAV, which builds mono 16-bit PCM WAV images in memory from float samples. The first
 * test reads the 44-byte header field by field, the second looks at the conversion of single
 * samples. The last two compare images built from pieces, as floats or as 16-bit values, with the
 * image of the joined samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Shared/Audio/AudioWAV.h"

namespace drovan {
namespace {

// The top byte is widened to unsigned before the shift, since shifting a value of 128 or more by
// 24 would not fit a signed int.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Expects at least the 44 header bytes; on a shorter image the unsigned subtraction would wrap to
// a huge size.
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& b) {
  std::vector<std::int16_t> out((b.size() - 44) / 2);
  std::memcpy(out.data(), b.data() + 44, out.size() * 2);
  return out;
}

TEST(AudioWAVTest, HeaderOfAnEmptyImage) {
  const auto image = AudioWAV::data({}, 22050.7, false);
  ASSERT_EQ(image.size(), 44u);
  EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "RIFF");
  // The 44 bytes of the image less the 8 of "RIFF" and this size field.
  EXPECT_EQ(u32(image, 4), 36u);
  EXPECT_EQ(std::string(image.begin() + 8, image.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32(image, 16), 16u);
  EXPECT_EQ(image[20] | image[21] << 8, 1);  // PCM
  EXPECT_EQ(image[22] | image[23] << 8, 1);  // mono
  EXPECT_EQ(u32(image, 24), 22050u);         // truncated
  // Derived from the truncated rate: 22050 * 2 = 44100, whereas 22050.7 * 2 would have given
  // 44101.
  EXPECT_EQ(u32(image, 28), 44100u);
  EXPECT_EQ(image[32] | image[33] << 8, 2);
  EXPECT_EQ(image[34] | image[35] << 8, 16);
  EXPECT_EQ(std::string(image.begin() + 36, image.begin() + 40), "data");
  EXPECT_EQ(u32(image, 40), 0u);
}

TEST(AudioWAVTest, SamplesAreClippedScaledAndOptionallyNormalized) {
  const std::vector<float> input{0.5f, -0.25f};
  const auto normalized = AudioWAV::data(input, 16000, true);
  EXPECT_EQ(u32(normalized, 4), 40u);
  EXPECT_EQ(u32(normalized, 40), 4u);
  // The peak 0.5 is scaled to full level, which turns -0.25 into -0.5. -0.5 * 32767 = -16383.5 is
  // then cut toward zero.
  EXPECT_EQ(samplesOf(normalized), (std::vector<std::int16_t>{32767, -16383}));
  // Silence has a peak of 0 and must come through normalization as zeros, not as the result of a
  // division by it.
  EXPECT_EQ(samplesOf(AudioWAV::data(std::vector<float>{0, 0, 0}, 16000, true)),
            (std::vector<std::int16_t>{0, 0, 0}));
  // Clipping happens before scaling by 32767, so -32768 does not occur for -2.0, and NaN comes out
  // at positive full scale.
  EXPECT_EQ(
      samplesOf(AudioWAV::data(std::vector<float>{2.0f, -2.0f, 1.0f, -1.0f, NAN}, 16000, false)),
      (std::vector<std::int16_t>{32767, -32767, 32767, -32767, 32767}));
}

// Pieces give the image of their samples one after another, and each is reported written in
// turn so that its owner can free it.
TEST(AudioWAVTest, PiecesMakeTheImageOfTheirConcatenation) {
  const std::vector<float> first{0.5f, -0.25f, 2.0f}, second{}, third{-1.0f, 0.125f};
  const std::vector<std::span<const float>> pieces{first, second, third};
  std::vector<std::size_t> written;
  const auto image =
      AudioWAV::data(pieces, 24000, [&](std::size_t piece) { written.push_back(piece); });
  // Pieces are not normalized: the 2.0 is clipped and the other values keep their level.
  EXPECT_EQ(image,
            AudioWAV::data(std::vector<float>{0.5f, -0.25f, 2.0f, -1.0f, 0.125f}, 24000, false));
  // The empty piece is reported too, so an owner can rely on one call per index.
  EXPECT_EQ(written, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(AudioWAV::data(std::vector<std::span<const float>>{}, 24000),
            AudioWAV::data(std::vector<float>{}, 24000, false));
}

TEST(AudioWAVTest, SixteenBitPiecesMakeTheSameImage) {
  // Values past full scale, at it, between steps and at zero: kept as 16-bit values first,
  // the pieces give the image the float samples give.
  const std::vector<float> first{0.5f, -0.25f, 2.0f, -3.0f}, second{}, third{-1.0f, 1.0f, 1e-6f};
  const std::vector<std::vector<std::int16_t>> pcm{AudioWAV::pcm16(first), AudioWAV::pcm16(second),
                                                   AudioWAV::pcm16(third)};
  // The spans only refer to the vectors in `pcm`, which must stay alive and unchanged while the
  // image is built.
  const std::vector<std::span<const std::int16_t>> pieces(pcm.begin(), pcm.end());
  std::vector<std::size_t> written;
  const auto image =
      AudioWAV::dataFromPcm16(pieces, 24000, [&](std::size_t piece) { written.push_back(piece); });
  const std::vector<std::span<const float>> floats{first, second, third};
  EXPECT_EQ(image, AudioWAV::data(floats, 24000));
  EXPECT_EQ(written, (std::vector<std::size_t>{0, 1, 2}));
  // 0.5 * 32767 = 16383.5 and -0.25 * 32767 = -8191.75 both lose their fraction; 2.0 and -3.0 are
  // clipped first.
  EXPECT_EQ(pcm[0], (std::vector<std::int16_t>{16383, -8191, 32767, -32767}));
}

}  // namespace
}  // namespace drovan
