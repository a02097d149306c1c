/*
 * Takes PCM through a sample buffer and out again: samples are wrapped with a timestamp, the
 * format is recovered from the attached description, and the data is copied into a buffer built
 * from that format. It then covers refused copies, an absent description, and data too short for
 * the stated frame count.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "avf/AVError.h"
#include "avf/CMSampleBuffer.h"

using namespace avf;

TEST(CMSampleBufferTest, PCMDataCopiesIntoABufferOfItsOwnFormat) {
  const AVAudioFormat format(AVAudioCommonFormat::pcmFormatInt16, 16000, 2, true);
  AVAudioPCMBuffer source(format, 4);
  const std::int16_t samples[] = {1, -1, 2, -2, 3, -3, 4, -4};
  // Interleaved data sits in one plane, so a single copy of 4 frames × 2 channels = 8 samples
  // fills both channels.
  std::memcpy(source.int16ChannelData()[0], samples, sizeof samples);
  source.setFrameLength(4);
  const CMSampleBuffer sample = CMSampleBuffer::fromPCMBuffer(source, 1.5);
  EXPECT_EQ(sample.presentationTimeSeconds(), 1.5);

  const CMAudioFormatDescription* description = CMSampleBufferGetFormatDescription(sample);
  const AudioStreamBasicDescription* asbd =
      CMAudioFormatDescriptionGetStreamBasicDescription(description);
  ASSERT_NE(asbd, nullptr);
  const auto sampleFormat = AVAudioFormat::make(*asbd);
  ASSERT_TRUE(sampleFormat);
  EXPECT_EQ(*sampleFormat, format);
  ASSERT_EQ(CMSampleBufferGetNumSamples(sample), 4);

  AVAudioPCMBuffer copy(*sampleFormat, 4);
  // A new buffer has a frame length of 0, so it is set to the four frames about to be copied.
  copy.setFrameLength(4);
  EXPECT_EQ(
      CMSampleBufferCopyPCMDataIntoAudioBufferList(sample, 0, 4, copy.mutableAudioBufferList()), 0);
  EXPECT_EQ(std::memcmp(copy.int16ChannelData()[0], samples, sizeof samples), 0);
  // Asking for more frames than the sample buffer holds, or into too small a buffer, fails.
  AVAudioPCMBuffer small(*sampleFormat, 2);
  EXPECT_EQ(
      CMSampleBufferCopyPCMDataIntoAudioBufferList(sample, 0, 4, small.mutableAudioBufferList()),
      kCMSampleBufferError_ArrayTooSmall);
  // Starting at frame 2 leaves only two of the four frames, so the request fails although the
  // destination has room for four.
  EXPECT_EQ(
      CMSampleBufferCopyPCMDataIntoAudioBufferList(sample, 2, 4, copy.mutableAudioBufferList()),
      kCMSampleBufferError_ArrayTooSmall);
}

TEST(CMSampleBufferTest, MissingDescriptionsAndShortDataAreReported) {
  const CMSampleBuffer bare(std::nullopt, 0, {});
  EXPECT_EQ(CMSampleBufferGetFormatDescription(bare), nullptr);
  EXPECT_EQ(CMAudioFormatDescriptionGetStreamBasicDescription(nullptr), nullptr);
  const auto asbd = AVAudioFormat(16000, 1).streamDescription();
  // Ten mono Float32 frames need 10 × 4 = 40 bytes, so 39 is one short.
  EXPECT_THROW(CMSampleBuffer(CMAudioFormatDescription{asbd}, 10, {std::vector<std::byte>(39)}),
               AVError);
  // The standard format is deinterleaved, so stereo needs a block for each channel; one block of 4
  // bytes holds the frame for a single channel.
  EXPECT_THROW(CMSampleBuffer(CMAudioFormatDescription{AVAudioFormat(16000, 2).streamDescription()},
                              1, {std::vector<std::byte>(4)}),
               AVError);
}
