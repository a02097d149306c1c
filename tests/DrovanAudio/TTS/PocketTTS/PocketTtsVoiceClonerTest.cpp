/*
 * Checks how a recording becomes a voice: samples at 24 kHz are padded or cut to 240000, run
 * through an encoder that gives one embedding per 1920 samples, and may then pass through a
 * speaker projection. The encoders are small models the fixture writes to disk; they copy the
 * first samples of a frame into its embedding, so expected values can be read straight from the
 * input. Refusals are compared by message through processingMessage. Voice files and the loading
 * of audio from disk are tested at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "PocketTtsTestModels.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsVoiceCloner.h"
#include "accelerate/Half.h"
#include "audio/TestAudio.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "mlmodel/MilWriter.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace pocket_voice_cloner_test {
namespace {

namespace fs = std::filesystem;
namespace ta = test_support::audio;
using Cloner = PocketTtsVoiceCloner;
using foundation::FileManager;

// Returns "no error" when nothing is thrown, so a missing refusal fails the caller's comparison.
// Exceptions of other types pass through and fail the test.
std::string processingMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const PocketTTSError& error) {
    EXPECT_EQ(error.errorCase(), PocketTTSError::Kind::processingFailed);
    return error.message();
  }
  return "no error";
}

std::vector<std::string> clonerLog(const oslog::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.category == Cloner::logCategory) lines.push_back(record.message);
  }
  return lines;
}

// Sample i holds a value a half-precision number keeps exactly.
std::vector<float> ramp(std::size_t count) {
  std::vector<float> samples(count);
  // Since 1920 mod 512 is 384, neighbouring frames start at different values (0, 0.75, 0.5, 0.25),
  // so a frame read from its neighbour's place shows.
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 512) / 512.0f;
  return samples;
}

class PocketTtsVoiceClonerTest : public ::testing::Test {
 protected:
  // The folder name carries width and number type because an existing folder is reused: enc8f and
  // enc8h must not be mistaken for each other.
  std::shared_ptr<coreml::MLModel> encoder(std::int64_t width, bool float16 = false) {
    const auto folder =
        dir_.path() / ("enc" + std::to_string(width) + (float16 ? "h" : "f") + ".mlmodelc");
    if (!FileManager::itemExists(folder)) pockettest::writeMimiEncoder(folder, width, float16);
    return coreml::MLModel::load(folder);
  }
  foundation::TemporaryDirectory dir_;
};

TEST_F(PocketTtsVoiceClonerTest, FramesFollowTheUsedSamples) {
  const auto model = encoder(8);
  struct Case {
    std::size_t samples;
    std::int64_t frames;
  };
  // Frames are samples / 1920 rounded up, at most 125: 24000 gives 12.5, so 13; 24960 is exactly
  // 13; one sample more needs a 14th; 288000 would give 150 and is cut to 125.
  for (const auto& c : std::vector<Case>{
           {24000, 13}, {24960, 13}, {24961, 14}, {72000, 38}, {288000, 125}, {240000, 125}}) {
    const auto samples = ramp(c.samples);
    const auto voice = Cloner::cloneVoice(samples, *model, std::nullopt);
    EXPECT_EQ(voice.promptLength, c.frames) << c.samples;
    ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames * 8)) << c.samples;
    EXPECT_FALSE(voice.cacheSnapshot.has_value());
    // Frame f holds the first 8 samples of its 1920; past the input, silence.
    for (std::int64_t f = 0; f < c.frames; ++f) {
      for (int k = 0; k < 8; ++k) {
        const auto at = static_cast<std::size_t>(f * 1920 + k);
        // With 24961 samples the last frame starts at 13 * 1920 = 24960, so its first value is a
        // sample and the other seven are padding.
        const float want = at < std::min<std::size_t>(c.samples, 240000) ? samples[at] : 0.0f;
        ASSERT_EQ(voice.audioPrompt[static_cast<std::size_t>(f * 8 + k)], want) << c.samples;
      }
    }
  }
  // Made after the loop, so it holds the lines of one call. The sample count is logged after the
  // cut, but the 12.0 seconds are those of the input: 288000 / 24000.
  oslog::LogCapture capture;
  Cloner::cloneVoice(ramp(288000), *model, std::nullopt);
  EXPECT_EQ(clonerLog(capture),
            (std::vector<std::string>{"Encoding 240000 samples (12.0s) padded/truncated to 240000",
                                      "Encoded to 125 frames, using 125"}));

  // 23760 samples are 0.99 s: refused, though the message rounds them to 1.0s.
  EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(ramp(23760), *model, std::nullopt); }),
            "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
  EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(ramp(0), *model, std::nullopt); }),
            "Audio too short for voice cloning: 0.0s (minimum 1.0s required)");

  // Half-precision output: the same values, converted.
  const auto half = Cloner::cloneVoice(ramp(72000), *encoder(8, true), std::nullopt);
  EXPECT_EQ(half.audioPrompt, Cloner::cloneVoice(ramp(72000), *model, std::nullopt).audioPrompt);
}

TEST_F(PocketTtsVoiceClonerTest, ProjectionMatchesANaiveProduct) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Cloner::SpeakerProjection projection;
  projection.encoderRecoverPinv.resize(32768);
  projection.targetProj.resize(32768);
  // Small weights keep the latents small, and with them the float rounding error, which has to
  // stay below the absolute tolerance of 1e-3.
  for (auto& v : projection.encoderRecoverPinv) v = uniform(rng) * 0.05f;
  for (auto& v : projection.targetProj) v = uniform(rng);

  std::vector<float> samples(48000);
  for (auto& v : samples) v = uniform(rng);
  // The embeddings without projection feed the reference product, so both calls need the same
  // samples and width.
  const auto plain = Cloner::cloneVoice(samples, *encoder(1024), std::nullopt);
  const auto projected = Cloner::cloneVoice(samples, *encoder(1024), projection);
  const std::int64_t frames = 25;
  ASSERT_EQ(plain.promptLength, frames);
  ASSERT_EQ(projected.audioPrompt.size(), static_cast<std::size_t>(frames * 1024));
  for (std::int64_t f = 0; f < frames; ++f) {
    // The reference goes through 32 values: the embedding times encoderRecoverPinv, then
    // targetProj times the result, both stored as 1024 rows of 32. Sums are kept in double so that
    // the reference adds next to no error of its own.
    double latent[32] = {};
    for (int j = 0; j < 32; ++j) {
      for (int k = 0; k < 1024; ++k) {
        latent[j] +=
            static_cast<double>(plain.audioPrompt[static_cast<std::size_t>(f * 1024 + k)]) *
            projection.encoderRecoverPinv[static_cast<std::size_t>(k * 32 + j)];
      }
    }
    for (int i = 0; i < 1024; ++i) {
      double want = 0;
      for (int j = 0; j < 32; ++j)
        want += latent[j] * projection.targetProj[static_cast<std::size_t>(i * 32 + j)];
      ASSERT_NEAR(projected.audioPrompt[static_cast<std::size_t>(f * 1024 + i)], want, 1e-3)
          << f << "," << i;
    }
  }
  EXPECT_TRUE(Cloner::applySpeakerProjection({}, 0, projection).empty());
  // A projection pairs only with 1024-wide embeddings.
  EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(samples, *encoder(8), projection); }),
            "Speaker projection needs 1024-value embeddings, the encoder gives 8");
}

TEST_F(PocketTtsVoiceClonerTest, StridedConditioningReadsAndBadOutputs) {
  // [1, 3, 4] stored with padded rows (stride 10) and every other column (stride 2).
  std::vector<std::uint16_t> halves(40, 0);
  // The gaps hold -1 here and 0 in the half array. Neither is an expected value, so a read that
  // ignores the strides is noticed.
  std::vector<float> floats(40, -1.0f);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) {
      const float value = static_cast<float>(r * 4 + c) + 0.5f;
      halves[static_cast<std::size_t>(r * 10 + c * 2)] = accelerate::floatToHalf(value);
      floats[static_cast<std::size_t>(r * 10 + c * 2)] = value;
    }
  }
  // Strides count elements: row r, column c lies at r * 10 + c * 2, so row 1 is read from 10, 12,
  // 14 and 16.
  const auto half = coreml::MLMultiArray::make(halves.data(), {1, 3, 4},
                                               coreml::MLMultiArrayDataType::float16, {40, 10, 2});
  const auto single = coreml::MLMultiArray::make(
      floats.data(), {1, 3, 4}, coreml::MLMultiArrayDataType::float32, {40, 10, 2});
  const std::vector<float> want = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f};
  EXPECT_EQ(Cloner::readConditioning(*half, 2, 4), want);
  EXPECT_EQ(Cloner::readConditioning(*single, 2, 4), want);
  // Dense half data goes through the bulk conversion.
  const auto dense = coreml::MLMultiArray::make({1, 2, 4}, coreml::MLMultiArrayDataType::float16);
  auto* bits = static_cast<std::uint16_t*>(dense->dataPointer());
  for (int i = 0; i < 8; ++i) bits[i] = accelerate::floatToHalf(want[static_cast<std::size_t>(i)]);
  EXPECT_EQ(Cloner::readConditioning(*dense, 2, 4), want);
  const auto doubles = coreml::MLMultiArray::make({1, 2, 4}, coreml::MLMultiArrayDataType::float64);
  for (int i = 0; i < 8; ++i) doubles->setNumber(i, want[static_cast<std::size_t>(i)]);
  EXPECT_EQ(Cloner::readConditioning(*doubles, 2, 4), want);
  // More rows than the array holds is refused, not read past its end.
  EXPECT_EQ(processingMessage([&] { Cloner::readConditioning(*half, 4, 4); }),
            "Conditioning output is smaller than its shape");

  // An encoder whose conditioning has two axes, and one without conditioning at all.
  mlmodel::MilWriter flat;
  auto audio = flat.input("audio", mlmodel::DataType::float32, {1, 1, 240000});
  // The reshape keeps all 125 * 1920 = 240000 values, so the model can run and it is the missing
  // leading axis that gets refused.
  flat.output("conditioning",
              flat.op("reshape", {{"x", audio}, {"shape", mlmodel::MilWriter::ints({125, 1920})}}),
              std::vector<std::int64_t>{125, 1920});
  flat.write(dir_.path() / "flat.mlmodelc");
  mlmodel::MilWriter other;
  auto input = other.input("audio", mlmodel::DataType::float32, {1, 1, 240000});
  other.output("embedding", input, std::vector<std::int64_t>{1, 1, 240000});
  other.write(dir_.path() / "other.mlmodelc");
  // Above the minimum of 24000 samples, so the length check passes and the encoder output is
  // reached.
  const auto samples = ramp(30000);
  EXPECT_EQ(processingMessage([&] {
              Cloner::cloneVoice(samples, *coreml::MLModel::load(dir_.path() / "flat.mlmodelc"),
                                 std::nullopt);
            }),
            "Unexpected conditioning shape [125, 1920] from encoder (want [1, frames, width])");
  EXPECT_EQ(processingMessage([&] {
              Cloner::cloneVoice(samples, *coreml::MLModel::load(dir_.path() / "other.mlmodelc"),
                                 std::nullopt);
            }),
            "Failed to get conditioning output from encoder");
}

TEST_F(PocketTtsVoiceClonerTest, VoiceFilesRoundTripAndSizesAreChecked) {
  PocketTtsVoiceData voice;
  voice.promptLength = 10;
  voice.audioPrompt.resize(10240);
  for (std::size_t i = 0; i < voice.audioPrompt.size(); ++i) {
    // Sine values fill the mantissa, unlike round numbers, so the byte comparison below would
    // expose a lossy conversion.
    voice.audioPrompt[i] = std::sin(static_cast<float>(i)) * 1e-3f;
  }
  const auto file = dir_.path() / "me.voice";
  oslog::LogCapture capture;
  Cloner::saveVoice(voice, file);
  // 10240 floats of 4 bytes: the file is bare data without a header, so the frame count has to
  // come from its size.
  EXPECT_EQ(FileManager::fileSize(file), 40960u);
  const auto loaded = Cloner::loadVoice(file);
  EXPECT_EQ(loaded.promptLength, 10);
  ASSERT_EQ(loaded.audioPrompt.size(), 10240u);
  EXPECT_EQ(std::memcmp(loaded.audioPrompt.data(), voice.audioPrompt.data(), 40960), 0);
  EXPECT_EQ(clonerLog(capture),
            (std::vector<std::string>{"Saved voice to me.voice (40 KB)",
                                      "Loaded voice from me.voice: 10 frames (40 KB)"}));

  struct Case {
    std::size_t bytes;
    std::string error;  // empty: loads
    std::int64_t frames;
  };
  // The size is first cut to whole floats: 4097 bytes are 1024 floats, one frame, and the odd byte
  // is ignored, while 4100 bytes are 1025 floats and refused. 0 and 3 bytes hold no whole float
  // and are refused too. 512000 / 4096 = 125 is the largest count that loads.
  for (const auto& c : std::vector<Case>{
           {0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)", 0},
           {3, "Invalid voice file size: 3 bytes (not divisible by embedding dim 1024)", 0},
           {4100, "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)", 0},
           {4097, "", 1},
           {512000, "", 125},
           {516096, "Voice file too large: 126 frames (max 125)", 0}}) {
    FileManager::writeFile(file, std::string(c.bytes, '\0'));
    if (c.error.empty()) {
      EXPECT_EQ(Cloner::loadVoice(file).promptLength, c.frames) << c.bytes;
    } else {
      EXPECT_EQ(processingMessage([&] { Cloner::loadVoice(file); }), c.error);
    }
  }
}

TEST_F(PocketTtsVoiceClonerTest, RecordingsAreBroughtTo24kHzMono) {
  const auto model = encoder(1024);
  // A 3 s stereo tone at 44.1 kHz: 72 000 samples at 24 kHz, 38 frames of a 440 Hz sine.
  const auto tone = dir_.path() / "tone.wav";
  // Runs the sox program, which has to be installed on the host.
  ta::run("sox -n -r 44100 -c 2 -b 16 " + ta::shellQuote(tone.string()) +
          " synth 3 sine 440 vol 0.5");
  EXPECT_EQ(Cloner::loadCloningAudio(tone).size(), 72000u);
  const auto voice = Cloner::cloneVoice(tone, *model, std::nullopt);
  EXPECT_EQ(voice.promptLength, 38);
  // With a width of 1024 a frame holds that many samples in a row and can be measured as sound.
  // Frame 5 starts at sample 9600, 0.4 s in, and spans almost 19 periods of 440 Hz.
  const std::vector<float> frame(voice.audioPrompt.begin() + 5 * 1024,
                                 voice.audioPrompt.begin() + 6 * 1024);
  EXPECT_NEAR(ta::measureFrequency(frame, 24000), 440.0, 2.0);
  // A sine of amplitude 0.5 has an RMS of about 0.354. Adding the two equal channels without
  // halving would give 0.707, far outside the tolerance.
  EXPECT_NEAR(ta::rms(frame), 0.5 / std::sqrt(2.0), 0.03);

  const auto speech = dir_.path() / "speech.wav";
  ta::speak("The quick brown fox jumps over the lazy dog, twice on a sunny day.", speech);
  const auto samples = Cloner::loadCloningAudio(speech);
  const auto spoken = Cloner::cloneVoice(speech, *model, std::nullopt);
  const auto used = std::min<std::size_t>(samples.size(), 240000);
  // The length of the speech is not known beforehand, so the count is worked out from the samples:
  // cut to 240000, then rounded up to whole frames.
  EXPECT_EQ(spoken.promptLength, static_cast<std::int64_t>((used + 1919) / 1920));
  EXPECT_GT(ta::rms(spoken.audioPrompt), 0.01);

  const auto empty = dir_.path() / "empty.wav";
  // A WAV file without samples: the loader's own message is kept behind the cloner's prefix.
  ta::writeWav16(empty, {}, 24000);
  EXPECT_EQ(processingMessage([&] { Cloner::cloneVoice(empty, *model, std::nullopt); }),
            "Failed to load audio file: Processing failed: Audio file contains no samples");
  const auto missing = processingMessage(
      [&] { Cloner::cloneVoice(dir_.path() / "none.wav", *model, std::nullopt); });
  EXPECT_TRUE(missing.starts_with("Failed to load audio file: ")) << missing;
}

}  // namespace
}  // namespace pocket_voice_cloner_test
}  // namespace drovan
