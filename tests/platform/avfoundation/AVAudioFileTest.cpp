#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <memory>

#include "audio/TestAudio.h"
#include "avf/AVAudioFile.h"
#include "avf/AVError.h"

using namespace avf;
namespace ta = test_support::audio;

namespace {

// Reads the whole file in blocks of `block` frames; planes per channel.
ta::Planes readAll(AVAudioFile& file, AVAudioFrameCount block = 4096) {
  AVAudioPCMBuffer buffer(file.processingFormat(), block);
  ta::Planes planes(file.processingFormat().channelCount());
  for (;;) {
    file.read(buffer);
    if (buffer.frameLength() == 0) break;
    for (std::size_t c = 0; c < planes.size(); ++c)
      planes[c].insert(planes[c].end(), buffer.floatChannelData()[c],
                       buffer.floatChannelData()[c] + buffer.frameLength());
  }
  return planes;
}

AVError::Code openError(const std::filesystem::path& path) {
  try {
    AVAudioFile file(path);
  } catch (const AVError& e) {
    EXPECT_FALSE(e.description().empty());
    return e.errorCode();
  }
  ADD_FAILURE() << "opened " << path;
  return AVError::Code::conversionFailed;
}

class AVAudioFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir = std::make_unique<ta::TempDir>(); }
  static void TearDownTestSuite() { dir.reset(); }
  static std::unique_ptr<ta::TempDir> dir;
};
std::unique_ptr<ta::TempDir> AVAudioFileTest::dir;

}  // namespace

TEST_F(AVAudioFileTest, WavOfEveryWidthDecodesToTheSameSamples) {
  const int rate = 22050;
  const ta::Planes source = {ta::makeTone(440, rate, 5000, 0.5f), ta::makeNoise(5000, 2, 0.25f)};
  struct Case {
    ta::WavEncoding encoding;
    const char* name;
    double tolerance;
  };
  for (const Case& c :
       {Case{ta::WavEncoding::pcm8, "u8.wav", 1.0 / 64},
        Case{ta::WavEncoding::pcm16, "s16.wav", 1.0 / 16384},
        Case{ta::WavEncoding::pcm24, "s24.wav", 1e-6},
        Case{ta::WavEncoding::pcm32, "s32.wav", 1e-7}, Case{ta::WavEncoding::float32, "f32.wav", 0},
        Case{ta::WavEncoding::float64, "f64.wav", 1e-7}}) {
    const auto path = *dir / c.name;
    ta::writeWav(path, source, rate, c.encoding);
    AVAudioFile file(path);
    EXPECT_EQ(file.processingFormat(), AVAudioFormat(rate, 2)) << c.name;
    EXPECT_EQ(file.length(), 5000) << c.name;
    const auto planes = readAll(file, 1000);
    ASSERT_EQ(planes.size(), 2u);
    ASSERT_EQ(planes[0].size(), 5000u) << c.name;
    EXPECT_EQ(file.framePosition(), 5000);
    double worst = 0;
    for (int ch = 0; ch < 2; ++ch)
      for (std::size_t i = 0; i < 5000; ++i)
        worst = std::max(worst, std::fabs(double(planes[ch][i]) - source[ch][i]));
    EXPECT_LE(worst, c.tolerance) << c.name;
  }
}

TEST_F(AVAudioFileTest, CompressedFormatsGiveTheirRateChannelsAndExactLength) {
  struct Case {
    const char* name;
    int rate;
    int channels;
    bool exact;  // lossless: the length is the source's to the frame
  };
  for (const Case& c : {Case{"tone.flac", 44100, 2, true}, Case{"tone.aiff", 32000, 1, true},
                        Case{"tone.mp3", 44100, 2, false}, Case{"tone.ogg", 22050, 1, false},
                        Case{"tone.opus", 48000, 2, false}, Case{"tone.m4a", 44100, 1, false},
                        Case{"tone.aac", 44100, 2, false}}) {
    const auto path = *dir / c.name;
    ta::makeToneFile(path, 440, c.rate, c.channels, 1.0);
    AVAudioFile file(path);
    EXPECT_EQ(file.processingFormat(), AVAudioFormat(c.rate, c.channels)) << c.name;
    const AVAudioFramePosition stated = file.length();
    const auto planes = readAll(file, 3000);
    // Before decoding the length never falls short of what the reads deliver (a caller that
    // reads up to it loses nothing); after the end it is exactly that.
    const auto delivered = static_cast<AVAudioFramePosition>(planes[0].size());
    EXPECT_GE(stated, delivered) << c.name;
    EXPECT_EQ(file.length(), delivered) << c.name;
    const AVAudioFramePosition length = file.length();
    if (c.exact) {
      EXPECT_EQ(length, c.rate) << c.name;
    } else {
      EXPECT_NEAR(double(length), c.rate, 0.06 * c.rate) << c.name;
    }
    const std::vector<float> middle(planes[0].begin() + c.rate / 4, planes[0].begin() + c.rate / 2);
    EXPECT_NEAR(ta::measureFrequency(middle, c.rate), 440.0, 1.0) << c.name;
    EXPECT_NEAR(ta::rms(middle), 0.5 / std::sqrt(2.0), 0.03) << c.name;
  }
}

TEST_F(AVAudioFileTest, ContainersThatDeclareEncoderDelayGiveTheSourceLength) {
  // MP3 with its encoder tag, M4A with an edit list and Opus with a pre-skip all state how
  // much of the decoded audio is padding; the length leaves it out. (The Vorbis decoder
  // gives its first block to warming up, so Ogg Vorbis comes out a block short.)
  struct Case {
    const char* name;
    int rate;
    int tolerance;
  };
  for (const Case& c : {Case{"delay.mp3", 44100, 0}, Case{"delay.m4a", 44100, 0},
                        Case{"delay.opus", 48000, 0}, Case{"delay.ogg", 44100, 256}}) {
    const auto path = *dir / c.name;
    ta::makeToneFile(path, 1000, c.rate, 1, 0.5);
    AVAudioFile file(path);
    if (c.tolerance == 0) {
      EXPECT_EQ(file.length(), c.rate / 2) << c.name << " before reading";
    }
    readAll(file);
    EXPECT_NEAR(file.length(), c.rate / 2, c.tolerance) << c.name;
    EXPECT_EQ(file.framePosition(), file.length()) << c.name;
  }
}

TEST_F(AVAudioFileTest, SeekingGivesTheSameSamplesAsReadingThrough) {
  const auto path = *dir / "seek.flac";
  ta::makeToneFile(path, 300, 16000, 1, 1.0);
  AVAudioFile file(path);
  const auto all = readAll(file);
  AVAudioPCMBuffer buffer(file.processingFormat(), 100);
  for (AVAudioFramePosition at :
       {AVAudioFramePosition{12000}, AVAudioFramePosition{0}, AVAudioFramePosition{7777}}) {
    file.setFramePosition(at);
    file.read(buffer);
    ASSERT_EQ(buffer.frameLength(), 100u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(buffer.floatChannelData()[0][i], all[0][at + i]);
  }
  file.setFramePosition(1 << 30);
  EXPECT_EQ(file.framePosition(), file.length());
  file.read(buffer);
  EXPECT_EQ(buffer.frameLength(), 0u);
}

TEST_F(AVAudioFileTest, OpeningFailuresSayWhatIsWrong) {
  EXPECT_EQ(openError(*dir / "missing.wav"), AVError::Code::fileNotFound);
  EXPECT_EQ(openError(dir->path()), AVError::Code::unsupportedFileType);
  {
    std::ofstream(*dir / "empty.wav");
    std::ofstream(*dir / "text.mp3") << "this is not audio, just some words in a file\n";
  }
  const auto empty = openError(*dir / "empty.wav");
  EXPECT_TRUE(empty == AVError::Code::unsupportedFileType || empty == AVError::Code::invalidFile);
  const auto text = openError(*dir / "text.mp3");
  EXPECT_TRUE(text == AVError::Code::unsupportedFileType || text == AVError::Code::invalidFile);
  // A WAV header with nothing after it is a file of zero frames, not an error.
  ta::writeWav16(*dir / "zero.wav", {}, 16000);
  AVAudioFile zero(*dir / "zero.wav");
  EXPECT_EQ(zero.length(), 0);
  if (::geteuid() != 0) {
    ta::writeWav16(*dir / "locked.wav", ta::makeSilence(10), 16000);
    std::filesystem::permissions(*dir / "locked.wav", std::filesystem::perms::none);
    EXPECT_EQ(openError(*dir / "locked.wav"), AVError::Code::permissionDenied);
  }
}

TEST_F(AVAudioFileTest, AWavCutShortHasTheLengthOfWhatIsThere) {
  const auto path = *dir / "cut.wav";
  ta::writeWav16(path, ta::makeTone(440, 16000, 16000), 16000);
  std::filesystem::resize_file(path, 44 + 2 * 6000 + 1);  // header + 6000 frames + a stray byte
  AVAudioFile file(path);
  EXPECT_EQ(file.length(), 6000);
  EXPECT_EQ(readAll(file)[0].size(), 6000u);
}

TEST_F(AVAudioFileTest, DataEndingPartWayThroughIsAReadErrorNotTheEnd) {
  // Long enough that the demuxer's look-ahead while opening does not hold all of it.
  const auto path = *dir / "shrinks.wav";
  ta::writeWav16(path, ta::makeTone(440, 16000, 16000 * 40), 16000);
  AVAudioFile file(path);
  ASSERT_EQ(file.length(), 16000 * 40);
  AVAudioPCMBuffer buffer(file.processingFormat(), 4096);
  file.read(buffer);
  ASSERT_EQ(buffer.frameLength(), 4096u);
  // The file loses its second half while it is being read.
  std::filesystem::resize_file(path, 44 + 2 * 16000 * 20);
  try {
    for (int i = 0; i < 1000; ++i) {
      file.read(buffer);
      ASSERT_GT(buffer.frameLength(), 0u) << "the shortfall was reported as the end of the file";
    }
    FAIL() << "no error";
  } catch (const AVError& e) {
    EXPECT_EQ(e.errorCode(), AVError::Code::readFailed);
    EXPECT_NE(e.description().find("before the file's length"), std::string::npos)
        << e.description();
  }
}

TEST_F(AVAudioFileTest, CorruptCompressedDataIsAReadError) {
  // FLAC and AAC decoders see the damage; Ogg drops the damaged pages, which shows as data
  // ending well before the stated length. (MP3 frames carry no checksum, so damage there
  // decodes as noise and cannot be told.)
  ta::writeWav16(*dir / "noise.wav", ta::makeNoise(44100 * 3, 5), 44100);
  for (const char* name : {"corrupt.flac", "corrupt.ogg", "corrupt.m4a"}) {
    const auto path = *dir / name;
    ta::encodeWith(*dir / "noise.wav", path);
    const auto size = std::filesystem::file_size(path);
    {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size / 2));
      for (int i = 0; i < 200; ++i) f.put(static_cast<char>(0x5A ^ i));
    }
    AVAudioFile file(path);
    AVAudioPCMBuffer buffer(file.processingFormat(), 4096);
    std::size_t frames = 0;
    try {
      for (;;) {
        file.read(buffer);
        if (buffer.frameLength() == 0) break;
        frames += buffer.frameLength();
      }
      ADD_FAILURE() << name << ": the damage went unnoticed after " << frames << " frames";
    } catch (const AVError& e) {
      EXPECT_EQ(e.errorCode(), AVError::Code::readFailed) << name << ": " << e.description();
      EXPECT_GT(frames, 0u) << name;  // what came before the damage was delivered
    }
  }
}

TEST_F(AVAudioFileTest, BuffersMustBeInTheProcessingFormat) {
  const auto path = *dir / "fmt.wav";
  ta::writeWav16(path, ta::makeSilence(100), 16000);
  AVAudioFile file(path);
  AVAudioPCMBuffer wrong(AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000, 1, false), 10);
  EXPECT_THROW(file.read(wrong), AVError);
}

TEST_F(AVAudioFileTest, SpeechFromEspeakDecodes) {
  const auto path = *dir / "speech.wav";
  ta::speak("testing one two three", path);
  AVAudioFile file(path);
  EXPECT_EQ(file.processingFormat().channelCount(), 1u);
  const auto planes = readAll(file);
  EXPECT_EQ(static_cast<AVAudioFramePosition>(planes[0].size()), file.length());
  EXPECT_GT(ta::rms(planes[0]), 0.01);
}
