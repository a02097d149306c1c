/*
 * Checks that AudioSourceFactory maps a mono 16-bit PCM WAV already at the wanted rate where it
 * lies, and converts other input into a temporary file of raw floats. WavBytes assembles WAV
 * images byte by byte for the layout cases, while the test_support::audio helpers write and encode
 * the files that need conversion. The fixture points TMPDIR at a directory of its own, so counting
 * the entries there shows whether a source, a copy of it or a failed conversion left a file
 * behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "Shared/Audio/AudioSourceFactory.h"
#include "audio/TestAudio.h"

namespace drovan {
namespace {

namespace ta = test_support::audio;
namespace fs = std::filesystem;

// Byte-level WAV images, so that each layout variant is exactly what the test says.
struct WavBytes {
  // The explicit length 12 keeps the four zero bytes; built from the bare literal, the string
  // would end after "RIFF". Those zeros hold the place of the size that save() fills in.
  std::string bytes = std::string("RIFF\0\0\0\0WAVE", 12);
  // Appends tag, size and body. Passing `size` writes that number in place of the real body
  // length, so an image can claim more data than it holds.
  void chunk(const std::string& tag, const std::string& body,
             std::optional<std::uint32_t> size = {}) {
    bytes += tag;
    le32(size.value_or(static_cast<std::uint32_t>(body.size())));
    bytes += body;
    // RIFF chunks start at even offsets. The pad byte is left out of the size field: a body of 3
    // bytes is declared as 3 but takes up 4.
    if (body.size() % 2) bytes += '\0';
  }
  void le32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i));
  }
  static std::string le16(std::uint16_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
  }
  // Same byte order as le32(), but returned instead of appended, for use inside a chunk body.
  static std::string le32s(std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  }
  // Builds the 16-byte body of a "fmt " chunk, with block size and byte rate derived from the
  // other values: 1 channel at 24 bits gives a block of 3 bytes, and at 16000 Hz 48000 bytes per
  // second.
  static std::string fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                         std::uint16_t bits) {
    const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
    return le16(tag) + le16(channels) + le32s(rate) + le32s(rate * align) + le16(align) +
           le16(bits);
  }
  // Copies the samples as they lie in memory, so the result is valid WAV data on a little-endian
  // host.
  static std::string pcm16(const std::vector<std::int16_t>& samples) {
    return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  }
  // Call this after the last chunk: the RIFF size counts everything behind the first 8 bytes and
  // is written into `bytes` itself, so a chunk added later would not be counted.
  void save(const fs::path& path) {
    const auto riff = static_cast<std::uint32_t>(bytes.size() - 8);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>(riff >> (8 * i));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller opens it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

// Neighbouring values differ by 7, so a read that is off by one sample gives a wrong value at
// once. ramp(1001) runs from -1000 to 6000.
std::vector<std::int16_t> ramp(int n) {
  std::vector<std::int16_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(i * 7 - 1000);
  return v;
}

class AudioSourceFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied before setenv(), because the pointer from getenv() may no longer be
    // valid once the variable changes.
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    fs::create_directories(tmp);
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  // The environment belongs to the whole process, so a variable that was unset before must be
  // removed again, not left empty.
  void TearDown() override {
    if (oldTmp_)
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  std::size_t temporaryFiles() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(tmp), fs::directory_iterator()));
  }

  ta::TempDir dir;
  // Declared after `dir` because its initializer uses it, and members are initialized in order of
  // declaration.
  fs::path tmp = dir / "tmp";
  // Constructed before SetUp() changes TMPDIR. The tests that expect files under `tmp` therefore
  // depend on the directory being looked up when a source is made.
  AudioSourceFactory factory;

 private:
  // Empty when TMPDIR was not set, which differs from set to an empty string.
  std::optional<std::string> oldTmp_;
};

TEST(AudioSampleSourceTest, CopiesAreClampedToTheSource) {
  std::vector<float> samples(100);
  for (int i = 0; i < 100; ++i) samples[i] = static_cast<float>(i);
  const ArrayAudioSampleSource source(samples);
  // A negative offset is raised to 0 without shortening the count: -5 with count 10 still fills
  // all ten slots with 0 to 9. Offset 95 finds five samples and leaves the other five slots at -1.
  const struct {
    std::int64_t offset, count;
    std::vector<float> expected;  // the 10-slot destination afterwards (-1 = untouched)
  } table[] = {
      {-5, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {95, 10, {95, 96, 97, 98, 99, -1, -1, -1, -1, -1}},
      {100, 10, std::vector<float>(10, -1)},
      {3, 0, std::vector<float>(10, -1)},
      {3, -4, std::vector<float>(10, -1)},
      {0, 50, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // never past the destination
  };
  for (const auto& row : table) {
    std::vector<float> destination(10, -1.0f);
    source.copySamples(destination, row.offset, row.count);
    EXPECT_EQ(destination, row.expected) << row.offset << " " << row.count;
  }
  std::vector<float> untouched(4, -1.0f);
  ArrayAudioSampleSource({}).copySamples(untouched, 0, 4);
  EXPECT_EQ(untouched, std::vector<float>(4, -1.0f));
}

TEST_F(AudioSourceFactoryTest, MatchingPcmWavIsMappedInPlace) {
  const auto samples = ramp(1001);
  WavBytes wav;
  wav.chunk("fmt ", WavBytes::fmt(1, 1, 16000, 16));
  // The body takes 4 bytes with its padding, so the next chunk starts at 48. A reader that skipped
  // just the declared 3 would look for "data" at 47 and miss it.
  wav.chunk("LIST", "odd");  // an odd-sized chunk before the data is padded to even
  wav.chunk("data", WavBytes::pcm16(samples));
  wav.save(dir / "in-place.WAV");
  {
    // The source dies at the end of this scope, before the last check, so neither cleanup() nor
    // the destructor may delete the caller's own file. The upper-case extension must not prevent
    // mapping either.
    auto [source, seconds] = factory.makeDiskBackedSource(dir / "in-place.WAV", 16000);
    EXPECT_GE(seconds, 0.0);
    EXPECT_FALSE(source.temporaryFileURL());
    EXPECT_EQ(source.encoding().kind, DiskBackedAudioSampleSource::Encoding::Kind::pcm16);
    ASSERT_EQ(source.sampleCount(), 1001);
    std::vector<float> out(1001);
    source.copySamples(out, 0, 1001);
    // Exact comparison is right here: a 16-bit integer divided by 32768, a power of two, has an
    // exact float value.
    for (int i = 0; i < 1001; ++i) ASSERT_EQ(out[i], samples[i] / 32768.0f);
    source.cleanup();
    EXPECT_EQ(temporaryFiles(), 0u);
  }
  EXPECT_TRUE(fs::exists(dir / "in-place.WAV"));
}

TEST_F(AudioSourceFactoryTest, WavLayoutTestAcceptsOnlyMonoPcm16AtTheRate) {
  const auto samples = ramp(400);
  const struct {
    const char* name;
    std::function<void(WavBytes&)> build;
    // Number of samples usable in place, or empty when the layout must be refused.
    std::optional<std::int64_t> inPlaceCount;
  } table[] = {
      {"plain",
       [&](WavBytes& w) {
         w.chunk("fmt ", WavBytes::fmt(1, 1, 16000, 16));
         w.chunk("data", WavBytes::pcm16(samples));
       },
       400},
      {"other rate",
       [&](WavBytes& w) {
         w.chunk("fmt ", WavBytes::fmt(1, 1, 22050, 16));
         w.chunk("data", WavBytes::pcm16(samples));
       },
       std::nullopt},
      {"stereo",
       [&](WavBytes& w) {
         w.chunk("fmt ", WavBytes::fmt(1, 2, 16000, 16));
         w.chunk("data", WavBytes::pcm16(samples));
       },
       std::nullopt},
      {"24-bit",
       [&](WavBytes& w) {
         w.chunk("fmt ", WavBytes::fmt(1, 1, 16000, 24));
         // 600 values of 2 bytes make 1200 bytes, which is 400 whole 24-bit frames. The bit depth
         // is thus the one reason to refuse the file.
         w.chunk("data", WavBytes::pcm16(ramp(600)));
       },
       std::nullopt},
      {"data first",
       [&](WavBytes& w) {
         w.chunk("data", WavBytes::pcm16(samples));
         w.chunk("fmt ", WavBytes::fmt(1, 1, 16000, 16));
       },
       std::nullopt},
      {"oversized data",
       [&](WavBytes& w) {
         w.chunk("fmt ", WavBytes::fmt(1, 1, 16000, 16));
         // The odd body of 801 bytes gets a pad byte from chunk(), which the next line takes off
         // again. The declared size of 1000000 has to be cut to the bytes present, and 801 / 2
         // gives 400 samples.
         w.chunk("data", WavBytes::pcm16(samples) + "x", 1000000);
         w.bytes.pop_back();  // 801 bytes present: the odd one is ignored
       },
       400},
      {"extensible pcm",
       [&](WavBytes& w) {
         // An extensible "fmt " body: the 16 basic bytes, the extension size 22, the valid bits,
         // the channel mask and a 16-byte subformat. The format tag is in the first two bytes of
         // the subformat; the other 14 are filler here, and the layout is still accepted.
         std::string body = WavBytes::fmt(65534, 1, 16000, 16) + WavBytes::le16(22) +
                            WavBytes::le16(16) + WavBytes::le32s(4) + WavBytes::le16(1) +
                            std::string(14, '\x01');
         w.chunk("fmt ", body);
         w.chunk("data", WavBytes::pcm16(samples));
       },
       400},
      {"truncated header", [&](WavBytes& w) { w.bytes += "fmt "; }, std::nullopt},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    WavBytes wav;
    row.build(wav);
    wav.save(dir / "variant.wav");
    // Copied after save(), so that the image carries its final RIFF size.
    const auto bytes = std::vector<std::uint8_t>(wav.bytes.begin(), wav.bytes.end());
    const auto layout = AudioSourceFactory::pcm16MonoLayout(bytes, 16000);
    EXPECT_EQ(layout.has_value(), row.inPlaceCount.has_value());
    // The EXPECT above does not stop the test on a mismatch, so both optionals are tested before
    // they are dereferenced.
    if (layout && row.inPlaceCount) {
      EXPECT_EQ(layout->sampleCount, *row.inPlaceCount);
    }
  }
}

TEST_F(AudioSourceFactoryTest, OtherFilesStreamThroughATemporaryFileThatCleanupRemoves) {
  // 44.1 kHz stereo MP3, 440 Hz left and 1250 Hz right: mono 16 kHz, left channel.
  const std::size_t frames = 44100 * 2;
  ta::writeWav(dir / "src.wav",
               {ta::makeTone(440, 44100, frames), ta::makeTone(1250, 44100, frames)}, 44100);
  ta::encodeWith(dir / "src.wav", dir / "src.mp3");
  auto [source, seconds] = factory.makeDiskBackedSource(dir / "src.mp3", 16000);
  ASSERT_TRUE(source.temporaryFileURL());
  const fs::path file = *source.temporaryFileURL();
  EXPECT_EQ(file.parent_path(), tmp);
  EXPECT_TRUE(file.filename().string().starts_with("drovanaudio-streaming-"));
  EXPECT_EQ(file.extension(), ".raw");
  // The name has 36 characters between the prefix and the 4 of ".raw".
  EXPECT_EQ(file.filename().string().size(), std::string("drovanaudio-streaming-").size() + 36 + 4);
  // The file holds nothing but 4-byte floats, with no header.
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), source.sampleCount() * 4);
  // Two seconds at 16000 Hz make 32000 samples; the 1% margin allows for samples the codec adds or
  // drops at the ends.
  EXPECT_NEAR(static_cast<double>(source.sampleCount()), 32000, 320);
  std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
  source.copySamples(samples, 0, source.sampleCount());
  // Leaves out 2000 samples (0.125 s) at each end, where encoding and resampling distort the tone.
  // 440 Hz proves that the left channel was taken.
  EXPECT_NEAR(ta::measureFrequency({samples.begin() + 2000, samples.end() - 2000}, 16000), 440, 2);
  // Copied before the cleanup, to show that a copy can still read once the file is gone.
  const auto copy = source;
  source.cleanup();
  EXPECT_FALSE(fs::exists(file));
  source.cleanup();  // twice is harmless
  std::vector<float> again(10);
  copy.copySamples(again, 5000, 10);  // the mapping outlives the file
  EXPECT_EQ(again, std::vector<float>(samples.begin() + 5000, samples.begin() + 5010));
}

TEST_F(AudioSourceFactoryTest, NoTemporaryFileOutlivesItsSource) {
  // The rate differs from the requested 16000 Hz, which forces a conversion and with it a
  // temporary file.
  ta::writeWav16(dir / "rate.wav", ta::makeTone(440, 22050, 22050), 22050);
  {
    auto result = factory.makeDiskBackedSource(dir / "rate.wav", 16000);
    EXPECT_EQ(temporaryFiles(), 1u);
    // Both the copy and the original go at the end of the scope; the shared file must not outlast
    // the two of them.
    const auto copy = result.source;
  }
  EXPECT_EQ(temporaryFiles(), 0u);
}

TEST_F(AudioSourceFactoryTest, FailuresLeaveNoTemporaryFile) {
  // Unreadable input.
  try {
    factory.makeDiskBackedSource(dir / "absent.flac", 16000);
    // FAIL() returns from the test, so a call that does not throw is reported here and never
    // reaches the handler.
    FAIL();
  } catch (const AudioSourceError& error) {
    EXPECT_TRUE(error.message().starts_with("Streaming audio source creation failed: "))
        << error.message();
    EXPECT_TRUE(error.description().starts_with(
        "Processing failed: Streaming audio source creation failed: "));
  }
  // Damage half-way through a FLAC file: the conversion has already written samples.
  ta::writeWav16(dir / "noise.wav", ta::makeNoise(44100 * 3, 5), 44100);
  ta::encodeWith(dir / "noise.wav", dir / "damaged.flac");
  {
    const auto size = fs::file_size(dir / "damaged.flac");
    // Opening for both reading and writing keeps the contents; an output-only stream would
    // truncate the file to nothing.
    std::fstream f(dir / "damaged.flac", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 2));
    for (int i = 0; i < 200; ++i) f.put(static_cast<char>(0x5A ^ i));
  }
  try {
    factory.makeDiskBackedSource(dir / "damaged.flac", 16000);
    FAIL();
  } catch (const AudioSourceError& error) {
    // The other prefix shows that the file was opened and that the error arose during reading,
    // when a temporary file could already exist.
    EXPECT_TRUE(error.message().starts_with("Failed while reading audio: ")) << error.message();
  }
  EXPECT_EQ(temporaryFiles(), 0u);
}

TEST_F(AudioSourceFactoryTest, EmptyFileGivesAnEmptySource) {
  // Zero frames are not an error: the result is a source of length 0 whose copies leave the
  // destination alone.
  ta::writeWav16(dir / "empty.wav", {}, 44100);
  auto [source, seconds] = factory.makeDiskBackedSource(dir / "empty.wav", 16000);
  EXPECT_EQ(source.sampleCount(), 0);
  std::vector<float> out(3, -1.0f);
  source.copySamples(out, 0, 3);
  EXPECT_EQ(out, std::vector<float>(3, -1.0f));
}

}  // namespace
}  // namespace drovan
