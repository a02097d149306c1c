/*
 * Exercises audio conversion between sample rates, channel counts, sample types and layouts. The
 * converter pulls: a call to convert() asks an input block for buffers and reports through its
 * status whether data came out, input ran dry, the stream ended or an error occurred. A helper
 * drives that loop over whole signals so that tests can compare complete outputs. Filter state
 * carries over between calls, so each independent run uses a fresh converter or a reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/TestAudio.h"
#include "avf/AVAudioConverter.h"

using namespace avf;
namespace ta = test_support::audio;

namespace {

// Copies one plane per channel into a float buffer. There must be at least one plane, and none
// longer than the first, because the first alone sets the capacity.
std::unique_ptr<AVAudioPCMBuffer> planarBuffer(const ta::Planes& planes, double rate) {
  auto buffer = std::make_unique<AVAudioPCMBuffer>(
      AVAudioFormat(rate, static_cast<AVAudioChannelCount>(planes.size())),
      static_cast<AVAudioFrameCount>(std::max<std::size_t>(1, planes[0].size())));
  for (std::size_t c = 0; c < planes.size(); ++c)
    std::copy(planes[c].begin(), planes[c].end(), buffer->floatChannelData()[c]);
  // Capacity only reserves room. The frame length states how many frames are valid, so it follows
  // the real sample count.
  buffer->setFrameLength(static_cast<AVAudioFrameCount>(planes[0].size()));
  return buffer;
}

// Feeds `input` in blocks of `block` frames and gathers every output channel until the end.
ta::Planes convertAll(AVAudioConverter& converter, const ta::Planes& input, std::size_t block,
                      AVAudioFrameCount outCapacity = 4096) {
  const double inRate = converter.inputFormat().sampleRate();
  std::size_t offset = 0;
  // The input block returns a raw pointer, so the buffer must be owned outside it. It is replaced
  // only at the next pull.
  std::unique_ptr<AVAudioPCMBuffer> current;
  AVAudioPCMBuffer out(converter.outputFormat(), outCapacity);
  ta::Planes result(converter.outputFormat().channelCount());
  for (;;) {
    std::optional<AVError> error;
    const auto status =
        converter.convert(out, &error, [&](AVAudioPacketCount, AVAudioConverterInputStatus& s) {
          // End of stream is signalled with a null buffer, and again on any later pull, since the
          // offset no longer moves.
          if (offset >= input[0].size()) {
            s = AVAudioConverterInputStatus::endOfStream;
            return static_cast<const AVAudioPCMBuffer*>(nullptr);
          }
          // The last block may be short: 30000 frames in blocks of 777 end with one of 474.
          const std::size_t n = std::min(block, input[0].size() - offset);
          ta::Planes slice;
          for (const auto& ch : input)
            slice.emplace_back(ch.begin() + offset, ch.begin() + offset + n);
          offset += n;
          current = planarBuffer(slice, inRate);
          s = AVAudioConverterInputStatus::haveData;
          return static_cast<const AVAudioPCMBuffer*>(current.get());
        });
    EXPECT_NE(status, AVAudioConverterOutputStatus::error) << (error ? error->description() : "");
    // The expectation above does not stop the function, so without this exit a lasting error would
    // loop forever.
    if (status == AVAudioConverterOutputStatus::error) break;
    // Frames are gathered before the end is tested, because the final call may still deliver some.
    for (std::size_t c = 0; c < result.size(); ++c)
      result[c].insert(result[c].end(), out.floatChannelData()[c],
                       out.floatChannelData()[c] + out.frameLength());
    if (status == AVAudioConverterOutputStatus::endOfStream) break;
  }
  return result;
}

}  // namespace

TEST(AVAudioConverterTest, RateChangesKeepAToneFrequencyLevelAndLength) {
  struct Case {
    double from, to, frequency;
  };
  for (const Case& c : {Case{44100, 16000, 440}, Case{48000, 16000, 1000}, Case{16000, 24000, 440},
                        Case{22050, 16000, 3000}, Case{8000, 16000, 440}}) {
    AVAudioConverter converter(AVAudioFormat(c.from, 1), AVAudioFormat(c.to, 1));
    converter.sampleRateConverterAlgorithm = AVSampleRateConverterAlgorithm_Mastering;
    converter.sampleRateConverterQuality = AVAudioQualityMax;
    // Two seconds of input: 88200 frames at 44100 Hz should give about 32000 at 16000 Hz.
    const std::size_t frames = static_cast<std::size_t>(c.from * 2);
    const auto out = convertAll(converter, {ta::makeTone(c.frequency, c.from, frames)}, 4410);
    EXPECT_NEAR(double(out[0].size()), frames * c.to / c.from, 2.0) << c.from << "->" << c.to;
    // Measures the middle half, away from the filter's run-in and run-out at the ends.
    const std::vector<float> middle(out[0].begin() + out[0].size() / 4,
                                    out[0].begin() + 3 * out[0].size() / 4);
    EXPECT_NEAR(ta::measureFrequency(middle, c.to), c.frequency, 0.05) << c.from << "->" << c.to;
    // 0.5/√2, about 0.354, is the RMS of a sine with amplitude 0.5, so this checks for gain or
    // loss in level.
    EXPECT_NEAR(ta::rms(middle), 0.5 / std::sqrt(2.0), 0.005) << c.from << "->" << c.to;
  }
}

TEST(AVAudioConverterTest, OutputDoesNotDependOnHowInputAndOutputAreCut) {
  const auto tone = ta::makeNoise(30000, 9);
  ta::Planes reference;
  // The first pair converts in one piece and becomes the reference. The others go to extremes,
  // with one input frame per pull or room for one output frame per call.
  for (auto [block, capacity] : {std::pair<std::size_t, AVAudioFrameCount>{30000, 100000},
                                 {1, 4096},
                                 {777, 333},
                                 {4096, 1}}) {
    AVAudioConverter converter(AVAudioFormat(44100, 1), AVAudioFormat(16000, 1));
    const auto out = convertAll(converter, {tone}, block, capacity);
    if (reference.empty()) {
      reference = out;
      continue;
    }
    // Lengths are compared first because the loop below indexes both outputs.
    ASSERT_EQ(out[0].size(), reference[0].size()) << block << "/" << capacity;
    // A small tolerance is allowed, since cutting the stream differently may change the order of
    // rounding.
    for (std::size_t i = 0; i < out[0].size(); ++i)
      ASSERT_NEAR(out[0][i], reference[0][i], 1e-6) << block << "/" << capacity << " @" << i;
  }
}

TEST(AVAudioConverterTest, ChannelRules) {
  const std::size_t n = 1000;
  const auto left = ta::makeTone(440, 16000, n, 0.5f), right = ta::makeTone(1000, 16000, n, 0.25f),
             third = ta::makeNoise(n, 3);
  // Both formats use 16000 Hz, so only the channel mapping is at work and most results can be
  // compared exactly.
  auto run = [&](const ta::Planes& in, AVAudioChannelCount outChannels, bool downmix) {
    AVAudioConverter converter(AVAudioFormat(16000, static_cast<AVAudioChannelCount>(in.size())),
                               AVAudioFormat(16000, outChannels));
    converter.downmix = downmix;
    return convertAll(converter, in, 256);
  };
  // Stereo to mono keeps the first channel unless asked to mix.
  EXPECT_EQ(run({left, right}, 1, false)[0], left);
  // Mixing averages the source channels, so three of them are weighted by 1/3 and the sum cannot
  // exceed their range.
  const auto mixed = run({left, right, third}, 1, true)[0];
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_FLOAT_EQ(mixed[i], (left[i] + right[i] + third[i]) * (1.0f / 3.0f));
  // Mono fills every channel; added channels beyond a multi-channel source stay silent.
  const auto up = run({left}, 2, false);
  EXPECT_EQ(up[0], left);
  EXPECT_EQ(up[1], left);
  const auto three = run({left, right}, 3, false);
  EXPECT_EQ(three[1], right);
  EXPECT_EQ(three[2], std::vector<float>(n, 0.0f));
  const auto fewer = run({left, right, third}, 2, false);
  EXPECT_EQ(fewer[0], left);
  EXPECT_EQ(fewer[1], right);
}

TEST(AVAudioConverterTest, SampleTypesAndInterleavingConvertWithClipping) {
  const AVAudioFormat floats(44100, 2);
  const AVAudioFormat shorts(AVAudioCommonFormat::pcmFormatInt16, 44100, 2, true);
  // The values 2.0 and -2.0 lie outside the range of a 16-bit sample and test clipping; 1/32768 is
  // its smallest step.
  auto in = planarBuffer({{0.5f, -1.0f, 2.0f, -2.0f}, {0.25f, 0.0f, 1.0f / 32768, -0.5f}}, 44100);
  AVAudioPCMBuffer packed(shorts, 4);
  AVAudioConverter toShorts(floats, shorts);
  toShorts.convert(packed, *in);
  ASSERT_EQ(packed.frameLength(), 4u);
  // Interleaved data has a single plane, so pointer 0 reaches both channels in the order left,
  // right, left, right.
  const std::int16_t* s = packed.int16ChannelData()[0];
  // Floats are scaled by 32768: 0.5 becomes 16384 and -1 becomes -32768. 2.0 is clipped to 32767,
  // the largest positive value.
  EXPECT_EQ(std::vector<std::int16_t>(s, s + 8),
            (std::vector<std::int16_t>{16384, 8192, -32768, 0, 32767, 1, -32768, -16384}));
  AVAudioPCMBuffer back(floats, 4);
  AVAudioConverter toFloats(shorts, floats);
  toFloats.convert(back, packed);
  EXPECT_EQ(back.floatChannelData()[1][0], 0.25f);
  // Clipping is not undone: the original 2.0 returns as just under 1.
  EXPECT_EQ(back.floatChannelData()[0][2], 32767.0f / 32768.0f);
}

TEST(AVAudioConverterTest, PullStatesFollowThePlatform) {
  AVAudioConverter converter(AVAudioFormat(48000, 1), AVAudioFormat(16000, 1));
  AVAudioPCMBuffer out(converter.outputFormat(), 4000);
  auto chunk = planarBuffer({ta::makeTone(440, 48000, 4800)}, 48000);
  int calls = 0;
  // No data now: the converter returns what it has and says the input ran dry.
  auto status = converter.convert(
      out, nullptr, [&](AVAudioPacketCount requested, AVAudioConverterInputStatus& s) {
        EXPECT_GE(requested, 1u);
        // The buffer is supplied on the first pull only; later pulls report that nothing is
        // available yet.
        if (calls++ == 0) {
          s = AVAudioConverterInputStatus::haveData;
          return static_cast<const AVAudioPCMBuffer*>(chunk.get());
        }
        s = AVAudioConverterInputStatus::noDataNow;
        return static_cast<const AVAudioPCMBuffer*>(nullptr);
      });
  EXPECT_EQ(status, AVAudioConverterOutputStatus::inputRanDry);
  // The converter may hold frames back for its filter, so the count is not checked here but added
  // to what the flush delivers.
  std::size_t total = out.frameLength();
  // End of stream flushes the tail, then stays at the end.
  auto ended = [](AVAudioPacketCount, AVAudioConverterInputStatus& s) {
    s = AVAudioConverterInputStatus::endOfStream;
    return static_cast<const AVAudioPCMBuffer*>(nullptr);
  };
  status = converter.convert(out, nullptr, ended);
  EXPECT_EQ(status, AVAudioConverterOutputStatus::endOfStream);
  total += out.frameLength();
  // 4800 frames at a ratio of 3 to 1 make 1600 across both calls, with none lost at the dry point.
  EXPECT_EQ(total, 1600u);
  EXPECT_EQ(converter.convert(out, nullptr, ended), AVAudioConverterOutputStatus::endOfStream);
  // A further call at the end yields an empty buffer, so old frames are not delivered again.
  EXPECT_EQ(out.frameLength(), 0u);
  // A buffer in the wrong format is an error with a reason.
  converter.reset();
  // The reset above makes the finished converter pull input again. This buffer claims 44100 Hz
  // where 48000 is expected.
  auto wrong = planarBuffer({ta::makeSilence(10)}, 44100);
  std::optional<AVError> error;
  status = converter.convert(out, &error, [&](AVAudioPacketCount, AVAudioConverterInputStatus& s) {
    s = AVAudioConverterInputStatus::haveData;
    return static_cast<const AVAudioPCMBuffer*>(wrong.get());
  });
  EXPECT_EQ(status, AVAudioConverterOutputStatus::error);
  ASSERT_TRUE(error);
  EXPECT_NE(error->description().find("input format"), std::string::npos);
}

TEST(AVAudioConverterTest, ImpossibleRatiosAreRefused) {
  // A ratio of 1 to 384000 is refused with a null result, while 8000 to 384000, a ratio of 1 to
  // 48, is accepted.
  EXPECT_EQ(AVAudioConverter::make(AVAudioFormat(1, 1), AVAudioFormat(384000, 1)), nullptr);
  EXPECT_NE(AVAudioConverter::make(AVAudioFormat(8000, 1), AVAudioFormat(384000, 1)), nullptr);
}

TEST(AVAudioConverterTest, CapturedInt16StereoBecomesFloatMonoAtAnotherRate) {
  // A live capture block: 16-bit interleaved stereo at 48 kHz, left 440 Hz, right 1 kHz.
  const std::size_t frames = 48000;
  const auto left = ta::makeTone(440, 48000, frames, 0.5f),
             right = ta::makeTone(1000, 48000, frames);
  const AVAudioFormat captured(AVAudioCommonFormat::pcmFormatInt16, 48000, 2, true);
  AVAudioPCMBuffer in(captured, frames);
  std::int16_t* s = in.int16ChannelData()[0];
  for (std::size_t i = 0; i < frames; ++i) {
    // Even positions hold the left channel and odd ones the right. Scaling by 32767 keeps a
    // full-scale sample within 16 bits.
    s[2 * i] = static_cast<std::int16_t>(std::lrint(left[i] * 32767));
    s[2 * i + 1] = static_cast<std::int16_t>(std::lrint(right[i] * 32767));
  }
  in.setFrameLength(frames);
  AVAudioConverter converter(captured, AVAudioFormat(16000, 1));
  // Room for 20000 frames exceeds the 16000 expected, so capacity is not what ends a call.
  AVAudioPCMBuffer out(converter.outputFormat(), 20000);
  bool given = false;
  std::vector<float> result;
  for (;;) {
    const auto status =
        converter.convert(out, nullptr, [&](AVAudioPacketCount, AVAudioConverterInputStatus& st) {
          // The whole capture is offered once. The flag is read for both the status and the
          // pointer before it is set, so the two always agree.
          st = given ? AVAudioConverterInputStatus::endOfStream
                     : AVAudioConverterInputStatus::haveData;
          const AVAudioPCMBuffer* b = given ? nullptr : &in;
          given = true;
          return b;
        });
    // Stops at an error, which would otherwise keep the loop from reaching its end.
    ASSERT_NE(status, AVAudioConverterOutputStatus::error);
    result.insert(result.end(), out.floatChannelData()[0],
                  out.floatChannelData()[0] + out.frameLength());
    if (status == AVAudioConverterOutputStatus::endOfStream) break;
  }
  EXPECT_NEAR(double(result.size()), 16000.0, 2.0);
  // Takes half a second from the middle, frames 4000 to 11999, to keep the ends out of the
  // measurement.
  const std::vector<float> middle(result.begin() + 4000, result.begin() + 12000);
  // The right channel carries 1 kHz, so picking the wrong channel would show as a different
  // frequency.
  EXPECT_NEAR(ta::measureFrequency(middle, 16000), 440.0, 0.05);  // the left channel
}
