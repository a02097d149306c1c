/*
 * Pins down an audio format as a value made of sample type, rate, channel count and interleaving.
 * It also covers the two ways to build one, a constructor that throws and a make function that
 * returns an empty result, and the conversion to a stream description and back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "avf/AVAudioFormat.h"
#include "avf/AVError.h"

using namespace avf;

TEST(AVAudioFormatTest, EqualityComparesTheFourFields) {
  const AVAudioFormat base(AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
  EXPECT_EQ(base, AVAudioFormat(16000, 1));
  EXPECT_FALSE(base == AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000, 1, false));
  // Half a hertz is enough to make two formats differ, so rates are compared as fractions and not
  // rounded to whole hertz.
  EXPECT_FALSE(base == AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 16000.5, 1, false));
  EXPECT_FALSE(base == AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 16000, 2, false));
  EXPECT_FALSE(base == AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, true));
  EXPECT_TRUE(base.isStandard());
  EXPECT_EQ(base.description(), "1 ch, 16000 Hz, Float32, deinterleaved");
}

TEST(AVAudioFormatTest, ImpossibleFormatsAreRefused) {
  EXPECT_FALSE(AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 0, 1, false));
  EXPECT_FALSE(AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, NAN, 1, false));
  EXPECT_FALSE(AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 16000, 0, false));
  EXPECT_FALSE(AVAudioFormat::make(AVAudioCommonFormat::otherFormat, 16000, 1, false));
  // A constructor has no empty result to give back, so an impossible rate surfaces here as
  // AVError.
  EXPECT_THROW(AVAudioFormat(-1, 1), AVError);
}

TEST(AVAudioFormatTest, StreamDescriptionsRoundTrip) {
  for (auto common : {AVAudioCommonFormat::pcmFormatFloat32, AVAudioCommonFormat::pcmFormatFloat64,
                      AVAudioCommonFormat::pcmFormatInt16, AVAudioCommonFormat::pcmFormatInt32}) {
    for (bool interleaved : {false, true}) {
      const AVAudioFormat f(common, 44100, 2, interleaved);
      const auto back = AVAudioFormat::make(f.streamDescription());
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, f);
    }
  }
  AudioStreamBasicDescription d = AVAudioFormat(48000, 1).streamDescription();
  // Only the format ID changes; the remaining fields still describe valid PCM, so the refusal
  // comes from the ID alone.
  d.mFormatID = 0x61616320;  // 'aac '
  EXPECT_FALSE(AVAudioFormat::make(d));
}
