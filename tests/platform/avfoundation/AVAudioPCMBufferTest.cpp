/*
 * Checks how a PCM buffer lays out its memory for planar and interleaved formats, and how frame
 * length stays within the capacity fixed at construction.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "avf/AVAudioPCMBuffer.h"
#include "avf/AVError.h"

using namespace avf;

TEST(AVAudioPCMBufferTest, PlanesFollowTheFormat) {
  AVAudioPCMBuffer planar(AVAudioFormat(48000, 2), 100);
  ASSERT_NE(planar.floatChannelData(), nullptr);
  EXPECT_EQ(planar.int16ChannelData(), nullptr);
  EXPECT_NE(planar.floatChannelData()[0], planar.floatChannelData()[1]);
  // A plane of 100 floats fills 400 bytes, not a multiple of 64, so a second plane packed straight
  // behind an aligned first one would fail here.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(planar.floatChannelData()[1]) % 64, 0u);
  EXPECT_EQ(planar.stride(), 1u);
  EXPECT_EQ(planar.frameLength(), 0u);
  EXPECT_EQ(planar.audioBufferList().mBuffers.size(), 2u);

  AVAudioPCMBuffer interleaved(AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 48000, 2, true),
                               100);
  EXPECT_EQ(interleaved.floatChannelData(), nullptr);
  ASSERT_NE(interleaved.int16ChannelData(), nullptr);
  EXPECT_EQ(interleaved.stride(), 2u);
  interleaved.setFrameLength(10);
  ASSERT_EQ(interleaved.audioBufferList().mBuffers.size(), 1u);
  // The byte size follows the frame length, not the capacity: 10 frames × 2 channels × 2 bytes =
  // 40.
  EXPECT_EQ(interleaved.audioBufferList().mBuffers[0].mDataByteSize, 40u);
}

TEST(AVAudioPCMBufferTest, CapacityAndLengthAreChecked) {
  EXPECT_THROW(AVAudioPCMBuffer(AVAudioFormat(16000, 1), 0), AVError);
  EXPECT_EQ(AVAudioPCMBuffer::make(AVAudioFormat(16000, 1), 0), nullptr);
  AVAudioPCMBuffer buffer(AVAudioFormat(16000, 1), 8);
  buffer.setFrameLength(8);
  EXPECT_THROW(buffer.setFrameLength(9), AVError);
  // A refused length leaves the earlier one in place.
  EXPECT_EQ(buffer.frameLength(), 8u);
}
