/*
 * Compares the log-mel extractor with a numpy script that computes the same features in double
 * precision. Samples go to the script as raw 32-bit floats in a temporary folder, and its answer
 * comes back the same way as one flat array, 100 bands per frame. Inputs range from signals
 * shorter than one window to a sox tone and synthetic speech, so python3, sox and espeak must be
 * installed. A separate test fixes frame counts, the silence floor and the shape of the filterbank
 * and window.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TTS/LuxTTS/LuxTtsMelExtractor.h"
#include "audio/TestAudio.h"
#include "process/Subprocess.h"

namespace drovan {
namespace luxtts_melextractor_test {

namespace audio = test_support::audio;

// Bytes are taken in the machine's own order and a remainder under four bytes is dropped. A file
// that cannot be opened gives an empty vector, which the callers' size checks catch.
std::vector<float> readFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// The stream closes on return, so the data is written out before the script starts.
void writeFloats(const std::filesystem::path& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * 4));
}

// The numpy reference of the same definition in double precision, frame-major.
void expectMatchesReference(const LuxTtsMelExtractor& extractor, const audio::TempDir& dir,
                            const std::vector<float>& samples, const std::string& label) {
  writeFloats(dir / "in.f32", samples);
  const auto run = testsupport::run(
      {"/usr/bin/python3",
       std::string(DROVAN_SOURCE_DIR) + "/tests/fixtures/tts/luxtts_mel_reference.py",
       (dir / "in.f32").string(), (dir / "out.f32").string()});
  // Also keeps a failed run from being judged by the out.f32 of an earlier call, since the names
  // are reused. ASSERT leaves this helper alone; the calling test goes on.
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const auto expected = readFloats(dir / "out.f32");
  const auto actual = extractor.extract(samples);
  ASSERT_EQ(actual.size(), LuxTtsMelExtractor::frameCount(samples.size())) << label;
  ASSERT_EQ(expected.size(), actual.size() * 100) << label;
  // Single-precision transforms leave noise near 1e-6 of the loudest band: bands within
  // about 60 dB of it must agree in the log domain, quieter ones only in magnitude.
  float peak = -100.0f;
  // Finds the loudest reference band. The start value of -100 lies far below the silence floor
  // near -16.1, so real data replaces it.
  for (const float v : expected) peak = std::max(peak, v);
  float worst = 0.0f;
  float worstQuiet = 0.0f;
  for (std::size_t t = 0; t < actual.size(); ++t) {
    ASSERT_EQ(actual[t].size(), 100u);
    for (std::size_t m = 0; m < 100; ++m) {
      const float want = expected[t * 100 + m];
      const float got = actual[t][m];
      // The values are natural logarithms of magnitude: 7 below the peak is a factor of about
      // 0.0009, or roughly 61 dB.
      if (want > peak - 7.0f) {
        worst = std::max(worst, std::fabs(got - want));
      } else {
        // Dividing by the peak through the exponent measures the error as a share of the loudest
        // band, so tiny bands with large logarithmic errors count for little.
        worstQuiet = std::max(worstQuiet, std::fabs(std::exp(got - peak) - std::exp(want - peak)));
      }
    }
  }
  EXPECT_LT(worstQuiet, 1e-5f) << label;
  EXPECT_LT(worst, 2e-3f) << label;
}

TEST(LuxTtsMelExtractorTest, FrameCountsAndSilence) {
  const LuxTtsMelExtractor extractor;
  const struct {
    std::size_t samples;
    std::size_t frames;
  } cases[] = {{0, 0}, {1, 0}, {127, 0}, {128, 1}, {300, 1}, {384, 2}, {24000, 94}};
  const float silence = std::log(1e-7f);
  EXPECT_NEAR(silence, -16.118095f, 1e-5f);
  for (const auto& c : cases) {
    EXPECT_EQ(LuxTtsMelExtractor::frameCount(c.samples), c.frames) << c.samples;
    const auto mel = extractor.extract(std::vector<float>(c.samples, 0.0f));
    ASSERT_EQ(mel.size(), c.frames) << c.samples;
    for (const auto& frame : mel) {
      ASSERT_EQ(frame.size(), 100u);
      for (const float v : frame) ASSERT_FLOAT_EQ(v, silence) << c.samples;
    }
  }
  // The triangles peak at 1 without area normalization, and the window is periodic.
  float peak = 0.0f;
  // Bin centres may miss a triangle's tip, so the largest weight only has to come close to 1.
  for (const float w : extractor.melFilterbankFlat) peak = std::max(peak, w);
  EXPECT_GT(peak, 0.9f);
  EXPECT_LE(peak, 1.0f);
  // One row of 513 bins, 1024 / 2 + 1, for each of the 100 bands.
  EXPECT_EQ(extractor.melFilterbankFlat.size(), 100u * 513u);
  EXPECT_EQ(extractor.hannWindow[0], 0.0f);
  EXPECT_FLOAT_EQ(extractor.hannWindow[512], 1.0f);
  // A periodic window mirrors index 1 onto 1023. A symmetric one would pair 0 with 1023 and fail
  // here.
  EXPECT_FLOAT_EQ(extractor.hannWindow[1], extractor.hannWindow[1023]);
}

TEST(LuxTtsMelExtractorTest, MatchesNumpyOnShortRampsToneAndSpeech) {
  const LuxTtsMelExtractor extractor;
  const audio::TempDir dir;

  // Short inputs reflect with clamped indices: nothing is read outside the signal.
  for (const std::size_t n : {128u, 300u, 513u, 700u}) {
    std::vector<float> ramp(n);
    for (std::size_t i = 0; i < n; ++i) ramp[i] = std::sin(0.05f * static_cast<float>(i)) * 0.3f;
    expectMatchesReference(extractor, dir, ramp, std::to_string(n) + " samples");
  }

  // One second at 24 000 Hz, hence the 24 000 values checked below. Raw output has no header, so
  // readFloats() can take it as it is.
  audio::run("sox -n -r 24000 -c 1 -e float -b 32 -t raw " +
             audio::shellQuote((dir / "tone.f32").string()) + " synth 1 sine 1500 vol 0.5");
  const auto tone = readFloats(dir / "tone.f32");
  ASSERT_EQ(tone.size(), 24000u);
  expectMatchesReference(extractor, dir, tone, "sox tone");

  audio::speak("Please call Stella and ask her to bring these things.", dir / "speech.wav");
  // Converts the speech to the mono 24 000 Hz float stream that the extractor and the script both
  // expect.
  audio::run("sox " + audio::shellQuote((dir / "speech.wav").string()) +
             " -r 24000 -c 1 -e float -b 32 -t raw " +
             audio::shellQuote((dir / "speech.f32").string()));
  const auto speech = readFloats(dir / "speech.f32");
  ASSERT_GT(speech.size(), 24000u);
  expectMatchesReference(extractor, dir, speech, "espeak speech");

  // Repeatable, and the same from a second extractor.
  const LuxTtsMelExtractor other;
  // Exact equality: each extractor builds its own tables, and they must lead to the same bits.
  EXPECT_EQ(extractor.extract(speech), other.extract(speech));
}

}  // namespace luxtts_melextractor_test
}  // namespace drovan
