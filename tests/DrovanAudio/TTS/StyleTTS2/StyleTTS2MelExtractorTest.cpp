/*
 * Checks the mel spectrogram that StyleTTS2 takes as its reference input. Samples go through the
 * extractor and, by way of raw float files, through a numpy script, and the two results are
 * compared value by value. Silence, frame counts and the window have known answers and are checked
 * directly. The tone and the speech are made by command-line tools while the test runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TTS/StyleTTS2/StyleTTS2MelExtractor.h"
#include "audio/TestAudio.h"
#include "process/Subprocess.h"

namespace drovan {
namespace {

namespace audio = test_support::audio;

// The value of a band without energy: magnitudes are floored at 1e-5 before the logarithm, then
// shifted by 4 and divided by 4. That is (-11.513 + 4) / 4, about -1.878.
const float kFloor = (std::log(0.00001f) + 4.0f) / 4.0f;

// Reads raw floats in the machine's byte order. The division drops an incomplete value at the end,
// and copying the bytes avoids reading floats from a buffer that may not be aligned for them.
std::vector<float> readFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// The stream is flushed and closed on return, so the script started next finds the complete file.
void writeFloats(const std::filesystem::path& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * 4));
}

// The numpy reference of the same definition, computed in double precision.
std::vector<float> reference(const audio::TempDir& dir, const std::vector<float>& samples) {
  writeFloats(dir / "in.f32", samples);
  const auto result = testsupport::run(
      {"/usr/bin/python3",
       std::string(DROVAN_SOURCE_DIR) + "/tests/fixtures/tts/styletts2_mel_reference.py",
       (dir / "in.f32").string(), (dir / "out.f32").string()});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  return readFloats(dir / "out.f32");
}

void expectMatchesReference(const StyleTTS2MelExtractor& extractor, const audio::TempDir& dir,
                            const std::vector<float>& samples, const std::string& label) {
  const auto expected = reference(dir, samples);
  const auto actual = extractor.compute(samples);
  // The loop reads both arrays up to this size, so a mismatch has to stop the comparison.
  ASSERT_EQ(actual.mel.size(), expected.size()) << label;
  ASSERT_EQ(actual.mel.size(), 80u * static_cast<std::size_t>(actual.frames)) << label;
  // Keeping only the largest difference gives one message per input instead of thousands.
  float worst = 0.0f;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    worst = std::max(worst, std::fabs(actual.mel[i] - expected[i]));
  }
  EXPECT_LT(worst, 2e-3f) << label;
}

TEST(StyleTTS2MelExtractorTest, SilenceEmptyAndFrameCounts) {
  const StyleTTS2MelExtractor extractor;
  EXPECT_NEAR(kFloor, -1.878f, 1e-3f);
  const struct {
    std::size_t samples;
    // Frames are samples / 300 + 1, rounded down: 1024 gives 3 + 1 and 24000 gives 80 + 1.
    std::int64_t frames;
  } cases[] = {{0, 1}, {10, 1}, {1024, 4}, {24000, 81}};
  for (const auto& c : cases) {
    const auto result = extractor.compute(std::vector<float>(c.samples, 0.0f));
    EXPECT_EQ(result.frames, c.frames) << c.samples;
    ASSERT_EQ(result.mel.size(), 80u * static_cast<std::size_t>(c.frames));
    for (const float v : result.mel) ASSERT_FLOAT_EQ(v, kFloor) << c.samples;
  }
  // The window sits in the middle of the transform: 424 zeros on each side.
  EXPECT_EQ(extractor.window()[423], 0.0f);
  // The 1200 window values fill 424 to 1623. The first is itself zero, so 425 is the first
  // positive one, and 1624 begins the padding on the right.
  EXPECT_EQ(extractor.window()[424], 0.0f);
  EXPECT_GT(extractor.window()[425], 0.0f);
  EXPECT_EQ(extractor.window()[1624], 0.0f);
}

TEST(StyleTTS2MelExtractorTest, MatchesNumpyReferenceOnTonesSpeechAndShortInputs) {
  const StyleTTS2MelExtractor extractor;
  const audio::TempDir dir;

  std::vector<float> ramp(10);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.1f * static_cast<float>(i) - 0.4f;
  expectMatchesReference(extractor, dir, ramp, "10 samples");

  // A 1 kHz tone made by sox. Its bin 85.3 counts as 667 Hz for bands laid out for 16 kHz.
  audio::run("sox -n -r 24000 -c 1 -e float -b 32 -t raw " +
             audio::shellQuote((dir / "tone.f32").string()) + " synth 0.5 sine 1000 vol 0.5");
  const auto tone = readFloats(dir / "tone.f32");
  // Half a second at 24 kHz.
  ASSERT_EQ(tone.size(), 12000u);
  expectMatchesReference(extractor, dir, tone, "sox tone");
  const auto toneMel = extractor.compute(tone);
  // The loudest band of a middle frame is the one centred near 667 Hz.
  int loudest = 0;
  const auto t = toneMel.frames / 2;
  for (int m = 1; m < 80; ++m) {
    // Values are stored band by band, so band m at frame t is at m * frames + t. The tone has 41
    // frames, which makes t 20, well away from the edges.
    if (toneMel.mel[m * toneMel.frames + t] > toneMel.mel[loudest * toneMel.frames + t])
      loudest = m;
  }
  // Accepts band 20 or 21.
  EXPECT_NEAR(loudest, 20.5, 0.5);

  audio::speak("The quick brown fox jumps over the lazy dog.", dir / "speech.wav");
  audio::run("sox " + audio::shellQuote((dir / "speech.wav").string()) +
             " -r 24000 -c 1 -e float -b 32 -t raw " +
             audio::shellQuote((dir / "speech.f32").string()));
  const auto speech = readFloats(dir / "speech.f32");
  // Makes sure that more than a second of speech came out, so the comparison isn't run on a nearly
  // empty file.
  ASSERT_GT(speech.size(), 24000u);
  expectMatchesReference(extractor, dir, speech, "espeak speech");
}

}  // namespace
}  // namespace drovan
