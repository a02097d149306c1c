/*
 * Feeds files, float arrays, PCM buffers and sample buffers to the converter and checks the mono
 * signal that comes back at the target rate. Inputs are synthesized tones or noise, so the tests
 * can judge length, pitch, loudness or exact samples without stored recordings. Several tests run
 * both at the file's own rate and at another one, because the converter must behave the same
 * whether or not it resamples. Damaged, cut or misleading files must raise AVError instead of
 * giving back a shorter signal.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <tuple>

#include "Shared/Audio/AudioConverter.h"
#include "audio/TestAudio.h"
#include "avf/AVError.h"

namespace drovan {
namespace {

namespace ta = test_support::audio;
using avf::AVAudioCommonFormat;
using avf::AVAudioFormat;
using avf::AVAudioPCMBuffer;

// Builds a non-interleaved float buffer with one plane per channel. The first plane sets the frame
// count for all of them, so there must be at least one plane and no other may be longer, or the
// copy would run past its channel.
std::unique_ptr<AVAudioPCMBuffer> planarBuffer(const ta::Planes& planes, double rate) {
  auto buffer = std::make_unique<AVAudioPCMBuffer>(
      AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, rate,
                    static_cast<avf::AVAudioChannelCount>(planes.size()), false),
      static_cast<avf::AVAudioFrameCount>(planes[0].size()));
  // The constructor argument is only the capacity; the frame length states how many of those
  // frames hold audio.
  buffer->setFrameLength(static_cast<avf::AVAudioFrameCount>(planes[0].size()));
  for (std::size_t c = 0; c < planes.size(); ++c)
    std::copy(planes[c].begin(), planes[c].end(), buffer->floatChannelData()[c]);
  return buffer;
}

class AudioConverterTest : public ::testing::Test {
 protected:
  ta::TempDir dir;
  AudioConverter converter;
};

TEST_F(AudioConverterTest, FilesOfEveryKindBecomeTheirFirstChannelAt16kHz) {
  // Channel 0 carries 440 Hz, every other channel 1250 Hz: averaging would show at once.
  const struct {
    const char* name;
    int rate;
    int channels;
    ta::WavEncoding encoding;
    double lengthTolerance;  // fraction of the expected length
  } table[] = {
      {"mono16k.wav", 16000, 1, ta::WavEncoding::pcm16, 0},
      {"stereo16k.wav", 16000, 2, ta::WavEncoding::pcm16, 0},
      {"stereo48k.wav", 48000, 2, ta::WavEncoding::pcm16, 0.001},
      {"mono44k-24.wav", 44100, 1, ta::WavEncoding::pcm24, 0.001},
      {"mono8k-8.wav", 8000, 1, ta::WavEncoding::pcm8, 0.001},
      {"stereo22k-32.wav", 22050, 2, ta::WavEncoding::pcm32, 0.001},
      {"six48k-float.wav", 48000, 6, ta::WavEncoding::float32, 0.001},
      {"stereo44k.flac", 44100, 2, ta::WavEncoding::pcm16, 0.001},
      {"stereo44k.mp3", 44100, 2, ta::WavEncoding::pcm16, 0.01},
      {"mono32k.ogg", 32000, 1, ta::WavEncoding::pcm16, 0.01},
      {"stereo24k.m4a", 24000, 2, ta::WavEncoding::pcm16, 0.01},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // This is 1.5 s of audio at the row's own rate, for example 72000 frames at 48 kHz, so each
    // row should come out as 24000 samples at 16 kHz.
    const std::size_t frames = static_cast<std::size_t>(row.rate) * 3 / 2;
    ta::Planes planes{ta::makeTone(440, row.rate, frames)};
    for (int c = 1; c < row.channels; ++c) planes.push_back(ta::makeTone(1250, row.rate, frames));
    const std::string name = row.name;
    const auto path = dir / name;
    if (name.ends_with(".wav")) {
      ta::writeWav(path, planes, row.rate, row.encoding);
    } else {
      // Compressed formats go through an intermediate WAV, named for instance stereo44k.flac.wav,
      // so it cannot collide with the encoded file.
      ta::writeWav(dir / (name + ".wav"), planes, row.rate);
      ta::encodeWith(dir / (name + ".wav"), path);
    }
    const auto samples = converter.resampleAudioFile(path);
    const double expected = 1.5 * 16000;
    // The extra 1 allows a rounding difference even where the tolerance is 0. A tolerance of 0.001
    // allows 25 samples, and 0.01 allows 241 for the lossy codecs.
    EXPECT_NEAR(static_cast<double>(samples.size()), expected, expected * row.lengthTolerance + 1);
    // Skip the edges, where resampler and codec ramps live.
    const std::vector<float> middle(samples.begin() + 2000, samples.end() - 2000);
    EXPECT_NEAR(ta::measureFrequency(middle, 16000), 440.0, 2.0);
    // A sine of amplitude 0.5 has an RMS of about 0.354. Averaging it with an equally loud tone of
    // another pitch would give about 0.25, outside the tolerance.
    EXPECT_NEAR(ta::rms(middle), 0.5 / std::sqrt(2.0), 0.05);
  }
}

TEST_F(AudioConverterTest, SameRateMonoFloatFileComesBackSampleForSample) {
  // Float samples are stored without quantization and the rate already matches, so exact equality
  // can be asked for.
  const auto noise = ta::makeNoise(20000, 7);
  ta::writeWavFloat(dir / "float.wav", noise, 16000);
  EXPECT_EQ(converter.resampleAudioFile(dir / "float.wav"), noise);
  // And at another target rate, the length follows the rate.
  const auto at8k = AudioConverter::withSampleRate(8000).resampleAudioFile(dir / "float.wav");
  EXPECT_NEAR(static_cast<double>(at8k.size()), 10000, 1);
}

TEST_F(AudioConverterTest, EmptyMissingAndUndecodableFiles) {
  // One empty file is at the target rate and the other would need resampling; both must give an
  // empty result, not an error.
  ta::writeWav16(dir / "empty16k.wav", {}, 16000);
  ta::writeWav16(dir / "empty44k.wav", {}, 44100);
  EXPECT_TRUE(converter.resampleAudioFile(dir / "empty16k.wav").empty());
  EXPECT_TRUE(converter.resampleAudioFile(dir / "empty44k.wav").empty());
  EXPECT_THROW(converter.resampleAudioFile(dir / "absent.wav"), avf::AVError);
  std::ofstream(dir / "text.wav") << "this is not audio at all, just some words in a file";
  EXPECT_THROW(converter.resampleAudioFile(dir / "text.wav"), avf::AVError);
}

// Encodes noise, corrupts the file from its middle onwards and expects a read failure. Returning
// the samples decoded before the damage would look like success to a caller, so any returned
// vector counts as a failure here.
TEST_F(AudioConverterTest, DamagePartWayThroughFailsInsteadOfShorteningTheSignal) {
  ta::writeWav16(dir / "noise.wav", ta::makeNoise(44100 * 3, 5), 44100);
  // 200 bytes overwritten in the middle, or the whole second half (Ogg drops damaged pages and
  // bytes that are no page without a word, so a damaged half decoded as a shorter file).
  struct Case {
    const char* name;
    bool wholeSecondHalf;
  };
  for (const Case c :
       {Case{"damaged.flac", false}, Case{"damaged.m4a", false}, Case{"damaged.ogg", false},
        Case{"half.ogg", true}, Case{"half.opus", true}, Case{"half.flac", true}}) {
    const char* name = c.name;
    SCOPED_TRACE(name);
    const auto path = dir / name;
    ta::encodeWith(dir / "noise.wav", path);
    const auto size = std::filesystem::file_size(path);
    {
      // Opening for both reading and writing keeps the existing bytes; output mode alone would
      // truncate the file. The enclosing block closes the stream, so the damage is on disk before
      // decoding starts.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size / 2));
      std::uint32_t noise = 7;
      for (std::size_t i = 0; i < (c.wholeSecondHalf ? size - size / 2 : 200); ++i) {
        // Unsigned arithmetic wraps at 32 bits, which makes this a repeatable pseudo-random
        // sequence; its top byte is what gets written below.
        noise = noise * 1664525u + 1013904223u;
        f.put(c.wholeSecondHalf ? static_cast<char>(noise >> 24) : static_cast<char>(0x5A ^ i));
      }
    }
    for (double rate : {44100.0, 16000.0}) {  // the same-rate and the resampling roads
      try {
        const auto samples = AudioConverter::withSampleRate(rate).resampleAudioFile(path);
        // This records the failure without leaving the loop, so the remaining rate and files are
        // still checked.
        ADD_FAILURE() << "returned " << samples.size() << " samples at " << rate;
      } catch (const avf::AVError& error) {
        EXPECT_EQ(error.errorCode(), avf::AVError::Code::readFailed) << error.description();
      }
    }
  }
}

// Overwrites little-endian fields of a file in place: (offset, value, width in bytes).
void patch(const std::filesystem::path& path,
           std::initializer_list<std::tuple<std::streamoff, std::uint32_t, int>> fields) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  for (const auto& [offset, value, width] : fields) {
    f.seekp(offset);
    // The lowest byte goes first: the value 200 with width 2 is written as C8 00.
    for (int i = 0; i < width; ++i) f.put(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// Returns the process's high-water mark, in kilobytes on Linux. It does not fall when memory is
// freed, so a large buffer that was allocated, touched and released still shows.
long peakResidentKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(AudioConverterTest, HostileAndCutFilesFailWithoutCostingMemory) {
  const auto tone = ta::makeTone(440, 16000, 16000);
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  };
  // The makers capture the tone by reference, so it has to outlive this table. Each one writes a
  // file that the converter must refuse.
  const Case cases[] = {
      {"rate.wav",  // 2.1 GHz claimed by a header over 32 KB of samples
       [&](const auto& p) {
         ta::writeWav16(p, tone, 16000);
         // Offsets 24 and 28 of the WAV header hold the sample rate and the byte rate. For 16-bit
         // mono the second is twice the first, so the false header stays consistent with itself
         // and still fits 32 bits.
         patch(p, {{24, 2100000000u, 4}, {28, 4200000000u, 4}});
       }},
      {"channels.wav",
       [&](const auto& p) {
         ta::writeWav16(p, tone, 16000);
         // The three fields are channel count, byte rate and block size. With 100 channels of 2
         // bytes a block is 200 bytes, and at 16000 blocks a second the byte rate is 3200000.
         patch(p, {{22, 100, 2}, {28, 16000u * 200, 4}, {32, 200, 2}});
       }},
      {"cut.wav",
       [&](const auto& p) {
         ta::writeWav16(p, tone, 16000);
         std::filesystem::resize_file(p, 44 + tone.size());  // half of the samples
       }},
      {"cut.ogg",
       [&](const auto& p) {
         ta::makeToneFile(p, 440, 44100, 1, 4);
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
       }},
      {"cut.m4a",
       [&](const auto& p) {
         ta::makeToneFile(p, 440, 44100, 1, 4);
         std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
       }},
      {"fifo.wav",  // no writer: opening it would block for ever
       [&](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  // Measured after the tone is built, so that the limit below covers only what the cases add to
  // the peak.
  const long before = peakResidentKilobytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir / c.name);
    EXPECT_THROW(converter.resampleAudioFile(dir / c.name), avf::AVError);
  }
  // The limit is 256 MB in kilobytes. Buffers sized from the claimed rate or channel count, not
  // from the data present, could exceed it.
  EXPECT_LT(peakResidentKilobytes() - before, 256 * 1024);

  // A partial frame at the end is not a cut recording; neither is a streamed header's size.
  ta::writeWav16(dir / "odd.wav", tone, 16000);
  // The header takes 44 bytes and each sample 2, so the one extra byte is half a sample; it is
  // dropped and the full sample count remains.
  std::filesystem::resize_file(dir / "odd.wav", 44 + 2 * tone.size() + 1);
  EXPECT_EQ(converter.resampleAudioFile(dir / "odd.wav").size(), tone.size());
  ta::writeWav16(dir / "streamed.wav", tone, 16000);
  // Offsets 4 and 40 are the RIFF and data chunk sizes. A writer that cannot seek back may leave
  // them at the maximum, so the length has to come from the bytes actually there.
  patch(dir / "streamed.wav", {{4, 0xFFFFFFFFu, 4}, {40, 0xFFFFFFFFu, 4}});
  EXPECT_EQ(converter.resampleAudioFile(dir / "streamed.wav").size(), tone.size());
}

TEST_F(AudioConverterTest, NonFiniteSamplesAreSilenceWithOneWarning) {
  auto samples = ta::makeTone(440, 16000, 16000);
  // Every hundredth sample is replaced: NaN at 0, 200, 400 and so on, infinity at 100, 300 and so
  // on. Over 16000 samples that makes 160, the number expected in the warning.
  for (std::size_t i = 0; i < samples.size(); i += 100)
    samples[i] =
        i % 200 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
  ta::writeWavFloat(dir / "nan.wav", samples, 16000);
  for (double rate : {16000.0, 8000.0}) {  // the same-rate and the resampling roads
    // Capturing afresh for each rate means the line count below covers one conversion only.
    testing::internal::CaptureStderr();
    const auto out = AudioConverter::withSampleRate(rate).resampleAudioFile(dir / "nan.wav");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
    // The untouched tone must survive; an output silenced as a whole would also pass the
    // finiteness check.
    EXPECT_GT(ta::rms(out), 0.2);
    // The count is 160 at 8 kHz too, so it refers to samples of the file and not to resampled
    // output.
    EXPECT_NE(err.find("160 samples that are not finite numbers"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST_F(AudioConverterTest, ArraysResampleKeepingPitch) {
  // Empty input is accepted even though the rates differ.
  EXPECT_TRUE(converter.resample({}, 44100).empty());
  const auto tone16k = ta::makeTone(440, 16000, 1000);
  EXPECT_EQ(converter.resample(tone16k, 16000), tone16k);
  const auto tone = ta::makeTone(1000, 44100, 44100 * 2);
  const auto out = converter.resample(tone, 44100);
  // Two seconds at 44.1 kHz are 88200 samples, which become 32000 at 16 kHz.
  EXPECT_NEAR(static_cast<double>(out.size()), 32000, 2);
  EXPECT_NEAR(ta::measureFrequency({out.begin() + 1000, out.end() - 1000}, 16000), 1000, 1);
}

TEST_F(AudioConverterTest, BuffersKeepTheFirstOfTwoChannelsAndAverageThreeOrMore) {
  // Already the target: copied as is.
  const auto mono = ta::makeNoise(3000, 3);
  EXPECT_EQ(converter.resampleBuffer(*planarBuffer({mono}, 16000)), mono);
  // Two channels: the first one, through the platform converter.
  const auto left = ta::makeTone(440, 16000, 8000), right = ta::makeTone(1250, 16000, 8000);
  const auto stereo = converter.resampleBuffer(*planarBuffer({left, right}, 16000));
  // With equal rates, dropping a channel must not change the length.
  ASSERT_EQ(stereo.size(), left.size());
  EXPECT_NEAR(ta::measureFrequency(stereo, 16000), 440, 1);
  // Six channels of constants 0...5 at the target rate average to 2.5.
  ta::Planes six;
  // The planes hold 0, 0.1, 0.2, 0.3, 0.4 and 0.5, which sum to 1.5; divided by 6 that gives 0.25.
  for (int c = 0; c < 6; ++c) six.push_back(std::vector<float>(4800, static_cast<float>(c) * 0.1f));
  const auto averaged = converter.resampleBuffer(*planarBuffer(six, 16000));
  ASSERT_EQ(averaged.size(), 4800u);
  for (float v : averaged) ASSERT_NEAR(v, 0.25f, 1e-6f);
  // At 48 kHz they are interpolated to a third as many samples.
  const auto down = converter.resampleBuffer(*planarBuffer(six, 48000));
  ASSERT_EQ(down.size(), 1600u);
  // A constant input must stay constant right up to the last sample, where interpolation has no
  // later input to lean on.
  EXPECT_NEAR(down.back(), 0.25f, 1e-6f);
  // A 48 kHz stereo buffer: left channel, a third of the length.
  const auto l48 = ta::makeTone(440, 48000, 48000), r48 = ta::makeTone(1250, 48000, 48000);
  const auto converted = converter.resampleBuffer(*planarBuffer({l48, r48}, 48000));
  EXPECT_NEAR(static_cast<double>(converted.size()), 16000, 2);
  EXPECT_NEAR(ta::measureFrequency({converted.begin() + 500, converted.end() - 500}, 16000), 440,
              1);
}

// Wraps a PCM buffer in a sample buffer and takes it out again, both unchanged and resampled: 4800
// frames at 48 kHz become about 1600. A missing format is an error, whereas a missing signal is
// not.
TEST_F(AudioConverterTest, SampleBuffers) {
  const auto samples = ta::makeTone(440, 48000, 4800);
  const auto sampleBuffer = avf::CMSampleBuffer::fromPCMBuffer(*planarBuffer({samples}, 48000));
  const auto extracted = converter.extractAVAudioPCMBuffer(sampleBuffer);
  EXPECT_EQ(extracted->frameLength(), 4800u);
  EXPECT_NEAR(static_cast<double>(converter.resampleSampleBuffer(sampleBuffer).size()), 1600, 2);

  // This buffer has a valid format but zero frames, so both calls succeed with empty results.
  const avf::CMSampleBuffer empty(
      avf::CMAudioFormatDescription{AVAudioFormat(16000, 1).streamDescription()}, 0, {{}});
  EXPECT_EQ(converter.extractAVAudioPCMBuffer(empty)->frameLength(), 0u);
  EXPECT_TRUE(converter.resampleSampleBuffer(empty).empty());

  // Without a format description the bytes cannot be interpreted, so this must throw even though
  // there are no frames to read.
  const avf::CMSampleBuffer formatless(std::nullopt, 0, {});
  try {
    converter.resampleSampleBuffer(formatless);
    FAIL();
  } catch (const AudioConverterError& error) {
    EXPECT_EQ(error.errorCase(), AudioConverterError::Code::sampleBufferFormatMissing);
  }
}

TEST(AudioConverterErrorTest, Descriptions) {
  EXPECT_EQ(AudioConverterError::conversionFailed(std::nullopt).description(),
            "Audio conversion failed: Unknown error");
  EXPECT_EQ(AudioConverterError::conversionFailed("bad rate").description(),
            "Audio conversion failed: bad rate");
  EXPECT_EQ(AudioConverterError::sampleBufferCopyFailed(-12731).description(),
            "Failed to copy samples from CMSampleBuffer (status: -12731)");
  EXPECT_EQ(AudioConverterError::sampleBufferFormatMissing().description(),
            "Sample buffer is missing a valid audio format description.");
}

}  // namespace
}  // namespace drovan
