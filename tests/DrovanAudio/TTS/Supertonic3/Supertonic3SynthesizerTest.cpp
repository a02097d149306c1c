/*
 * Runs the speech pipeline end to end on tiny Core ML models written to a temporary folder, with
 * arithmetic simple enough to work out the expected samples by hand. A repository of models,
 * configuration and indexer must be on disk before a store or manager loads it; the synthesizer
 * then takes text through duration, text encoding, denoising steps and vocoder. The scripted
 * duration and vocoder length decide together whether the audio is cut or kept whole. The manager
 * tests reuse the same folder and add chunking, silence and the cycle of initialize and cleanup.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "TTS/Supertonic3/Supertonic3Manager.h"
#include "TTS/Supertonic3/Supertonic3ModelStore.h"
#include "TTS/Supertonic3/Supertonic3Synthesizer.h"
#include "TTS/Supertonic3/Supertonic3UnicodeProcessor.h"
#include "TTS/Supertonic3/Supertonic3VoiceStyle.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"
#include "mlmodel/MilWriter.h"

namespace drovan {
namespace supertonic3_synthesizer_test {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using foundation::FileManager;
using Kind = Supertonic3Error::Kind;
using mlmodel::DataType;
using mlmodel::Flexible;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;

constexpr std::int64_t C = 144;  // latent channels of the default geometry

// What the tiny models do.
struct Script {
  float duration = 2.0f;
  // The vocoder repeats the flattened latent this many times.
  std::int64_t vocoderRepeats = 32;
  // Applies to the duration, the denoised latent and the wav, while text_emb stays float32. Values
  // such as 2, 20 and 41 are exact in half precision, so the same assertions hold for both types.
  bool float16Outputs = false;
};

// Makes a scalar zero that still depends on x, so an input with no part in the arithmetic stays
// connected to the output. The cast comes first because text_ids is int32 while the sum is
// declared float32. An infinity or NaN in x would give NaN here and show up in the result.
Var zeroOf(MilWriter& w, const Var& x) {
  auto asFloat = w.op("cast", {{"x", x}, {"dtype", MilWriter::s("fp32")}},
                      Out{DataType::float32, std::nullopt});
  // No axes are given, so the sum runs over all dimensions, and the scalar it leaves broadcasts
  // against a tensor of another shape.
  auto sum = w.op("reduce_sum", {{"x", asFloat}, {"keep_dims", MilWriter::b(false)}},
                  Out{DataType::float32, std::nullopt});
  return w.op("mul", {{"x", sum}, {"y", MilWriter::f(0.0)}}, Out{DataType::float32, std::nullopt});
}

Var plus(MilWriter& w, const Var& x, const Var& y) {
  return w.op("add", {{"x", x}, {"y", y}}, Out{DataType::float32, std::nullopt});
}

// Callers apply this last, so the arithmetic stays in float32 and the switch changes just the type
// that is read back.
Var maybeHalf(MilWriter& w, const Var& x, bool half) {
  if (!half) return x;
  return w.op("cast", {{"x", x}, {"dtype", MilWriter::s("fp16")}},
              Out{DataType::float16, std::nullopt});
}

// The vector estimator: (noisy + current_step + 10 x total_step) x latent_mask, so the
// steps it was given show in the result and padded frames stay zero. `frames` 0 makes the
// latent length flexible.
void writeVectorEstimator(const fs::path& folder, std::int64_t frames, bool half) {
  MilWriter w;
  // Each pair bounds one dimension, and -1 leaves the upper end open. Equal bounds pin the batch
  // and the channels, so the length alone may vary.
  const auto flexible = frames == 0
                            ? std::optional<Flexible>(Flexible::range({{1, 1}, {C, C}, {1, -1}}))
                            : std::nullopt;
  const auto maskFlexible =
      frames == 0 ? std::optional<Flexible>(Flexible::range({{1, 1}, {1, 1}, {1, -1}}))
                  : std::nullopt;
  // A flexible input still declares a concrete shape, so it takes length 1, the lower bound of its
  // range.
  const std::int64_t declared = frames == 0 ? 1 : frames;
  auto noisy = w.input("noisy_latent", DataType::float32, {1, C, declared}, flexible);
  auto textEmb = w.input("text_emb", DataType::float32, {1, 1, 128});
  auto style = w.input("style_ttl", DataType::float32, {1, 50, 256});
  auto mask = w.input("latent_mask", DataType::float32, {1, 1, declared}, maskFlexible);
  auto textMask = w.input("text_mask", DataType::float32, {1, 1, 128});
  auto step = w.input("current_step", DataType::float32, {1});
  auto total = w.input("total_step", DataType::float32, {1});
  auto zero = plus(w, zeroOf(w, textEmb), plus(w, zeroOf(w, style), zeroOf(w, textMask)));
  auto scaled =
      w.op("mul", {{"x", total}, {"y", MilWriter::f(10.0)}}, Out{DataType::float32, std::nullopt});
  // With a total of 3 the shifts are 30, 31 and 32. A skipped step, a wrong index or a wrong total
  // each change the final sum.
  auto shift = plus(w, plus(w, step, scaled), zero);
  auto moved = plus(w, noisy, shift);
  // The mask must come after the shift. Masking first would leave the shift itself in the padded
  // frames.
  auto masked = w.op("mul", {{"x", moved}, {"y", mask}}, Out{DataType::float32, std::nullopt});
  w.output("denoised_latent", maybeHalf(w, masked, half));
  w.write(folder);
}

void writeRepository(const fs::path& repo, const Script& script) {
  {
    // The duration is a constant plus zeros, so a test picks the length of the audio regardless of
    // text and voice.
    MilWriter w;
    auto ids = w.input("text_ids", DataType::int32, {1, 128});
    auto mask = w.input("text_mask", DataType::float32, {1, 1, 128});
    auto style = w.input("style_dp", DataType::float32, {1, 8, 16});
    auto zero = plus(w, zeroOf(w, ids), plus(w, zeroOf(w, mask), zeroOf(w, style)));
    auto duration = plus(w, w.constant({script.duration}, {1}), zero);
    w.output("duration", maybeHalf(w, duration, script.float16Outputs));
    w.write(repo / "DurationPredictor_v2.mlmodelc");
  }
  {
    // The text mask doubles as the embedding because it already has the {1, 1, 128} shape that the
    // vector estimator declares for text_emb.
    MilWriter w;
    auto ids = w.input("text_ids", DataType::int32, {1, 128});
    auto mask = w.input("text_mask", DataType::float32, {1, 1, 128});
    auto style = w.input("style_ttl", DataType::float32, {1, 50, 256});
    auto zero = plus(w, zeroOf(w, ids), zeroOf(w, style));
    w.output("text_emb", plus(w, mask, zero));
    w.write(repo / "TextEncoder_v2.mlmodelc");
  }
  {
    MilWriter w;
    auto latent =
        w.input("latent", DataType::float32, {1, C, 1}, Flexible::range({{1, 1}, {C, C}, {1, -1}}));
    // Flattening keeps the last dimension contiguous: with 100 frames, samples 0 to 99 are channel
    // 0 and sample 100 starts channel 1.
    auto flat = w.op("reshape", {{"x", latent}, {"shape", MilWriter::ints({1, -1})}},
                     Out{DataType::float32, std::nullopt});
    // At 32 repeats a frame yields 144 x 32 = 4608 samples, more than the 3072 that the duration
    // counts per frame, so the audio has to be cut. At 1 repeat it yields 144, and the audio ends
    // before the duration does.
    auto wav = w.op("tile", {{"x", flat}, {"reps", MilWriter::ints({1, script.vocoderRepeats})}},
                    Out{DataType::float32, std::nullopt});
    w.output("wav", maybeHalf(w, wav, script.float16Outputs));
    w.write(repo / "Vocoder.mlmodelc");
  }
  writeVectorEstimator(repo / "VectorEstimatorVariants/VectorEstimator_v2_int8.mlmodelc", 0,
                       script.float16Outputs);
  // These models have a fixed length each, so a latent must be padded to the bucket before it can
  // be passed in.
  for (int bucket : ModelNames::Supertonic3::aneBuckets) {
    writeVectorEstimator(repo / ("VectorEstimatorVariants/VectorEstimator_v2_L" +
                                 std::to_string(bucket) + "_int4.mlmodelc"),
                         bucket, script.float16Outputs);
  }
  FileManager::writeFile(repo / "tts.json", Supertonic3Config::defaults.encode());
  std::string indexer = "[";
  // The table has 12544 entries and maps each scalar up to U+30FF to itself, which covers
  // decomposed Hangul and kana. The models multiply the ids by zero, so their values do not reach
  // the audio.
  for (int i = 0; i < 0x3100; ++i) indexer += (i ? "," : "") + std::to_string(i);
  FileManager::writeFile(repo / "unicode_indexer.json", indexer + "]");
}

// The default counts match the shapes: 50 x 256 = 12800 and 8 x 16 = 128. The shape stays the same
// when ttlCount changes, so 768 gives a voice whose data disagrees with its shape.
Supertonic3VoiceStyle style(std::size_t ttlCount = 12800) {
  return {"test",
          std::vector<float>(ttlCount, 0.1f),
          {1, 50, 256},
          std::vector<float>(128, 0.2f),
          {1, 8, 16}};
}

// Uniform values 1.0 make the noise exactly zero; a cycle of other values makes it vary.
Supertonic3Synthesizer::UniformSource constantUniform(float value) {
  return [value] { return value; };
}
// The counter lives in the returned function, so each call here starts the same sequence again: 0,
// 0.37, 0.74, 0.11. As 37 and 100 share no factor, 100 different values pass before it repeats.
Supertonic3Synthesizer::UniformSource cyclingUniform() {
  return [i = 0]() mutable { return static_cast<float>((i++ * 37) % 100) / 100.0f; };
}

// Exceptions of other types pass through and fail the test on their own. When nothing is thrown
// the failure is recorded before the placeholder is returned, so even a case that expects
// notInitialized cannot pass by accident.
Supertonic3Error errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Supertonic3Error& error) {
    return error;
  }
  ADD_FAILURE() << "no Supertonic3Error";
  return Supertonic3Error::notInitialized();
}

class Supertonic3SynthesizerTest : public ::testing::Test {
 protected:
  // Writes the models first and then loads them, with noise fixed at zero so that samples depend
  // on the steps alone. A second call in the same test overwrites the same folder, as the float16
  // loop does.
  Supertonic3Synthesizer synthesizer(const Script& script, VE option = VE::dynamic(Q::int8),
                                     MLComputeUnits units = MLComputeUnits::cpuOnly) {
    writeRepository(dir.path() / "supertonic-3", script);
    auto store = std::make_shared<Supertonic3ModelStore>(dir.path(), units, option);
    store->loadIfNeeded();
    auto processor = std::make_shared<Supertonic3UnicodeProcessor>();
    processor->indexer = Supertonic3UnicodeProcessor::decodeIndexer(
        FileManager::readFile(dir.path() / "supertonic-3/unicode_indexer.json"));
    return {store, processor, constantUniform(1.0f)};
  }

  testsupport::LoopbackHub hub;  // nothing is served: every file is local
  foundation::TemporaryDirectory dir{"supertonic3-synth-"};
};

TEST_F(Supertonic3SynthesizerTest, DenoisesForTheStepsAndTrimsToTheDuration) {
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "float16 outputs" : "float32 outputs");
    auto synth = synthesizer({2.0f, 32, half});
    auto result = synth.synthesize("Hello world", "en", style(), 2, 1.0f);
    EXPECT_FLOAT_EQ(result.duration, 2.0f);
    // 29 frames x 144 channels x 32 repeats = 133 632 samples, cut to 2.0 s.
    ASSERT_EQ(result.samples.size(), 88200u);
    // Zero noise, then step 0 adds 0 + 20 and step 1 adds 1 + 20.
    EXPECT_FLOAT_EQ(result.samples[0], 41.0f);
    // Index 4175 is the end of the first copy of the latent: channel 143, frame 28. A mask or a
    // step that missed the last frame would show here.
    EXPECT_FLOAT_EQ(result.samples[C * 29 - 1], 41.0f);
  }
}

TEST_F(Supertonic3SynthesizerTest, SpeedStepsAndNoise) {
  auto synth = synthesizer({0.1f, 1, false});
  struct Case {
    float speed;
    float seconds;
  };
  // 0.1 s predicted: speed 2 gives 0.05 s, the shortest; 0.05 or below divides by 0.05.
  for (const Case& c : {Case{1.0f, 0.1f}, Case{2.0f, 0.05f}, Case{4.0f, 0.05f}, Case{0.05f, 2.0f},
                        Case{0.01f, 2.0f}}) {
    auto result = synth.synthesize("Hi", "en", style(), 1, c.speed);
    EXPECT_FLOAT_EQ(result.duration, c.seconds) << c.speed;
    // Rounds up to whole latent frames: 0.1 s is 4410 samples, and (4410 + 3071) / 3072 gives 2;
    // 0.05 s gives 1 and 2 s gives 29.
    const auto frames = (static_cast<std::int64_t>(c.seconds * 44100.0f) + 3071) / 3072;
    // With one repeat the vocoder side is the smaller in these cases, for example 288 against
    // 4410, so nothing is cut.
    const auto expected =
        std::min<std::int64_t>(C * frames, static_cast<std::int64_t>(c.seconds * 44100.0f));
    EXPECT_EQ(static_cast<std::int64_t>(result.samples.size()), expected) << c.speed;
  }
  // With no step the vocoder receives the noise itself.
  synth.uniformSource = cyclingUniform();
  auto result = synth.synthesize("Hi", "en", style(), 0, 1.0f);
  // A fresh source restarts at the first value, so the two runs agree only if the synthesizer
  // draws its noise in the same amount and order: 2 frames of 144 values.
  const auto noise = Supertonic3Synthesizer::gaussianNoise(C * 2, cyclingUniform());
  ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(C * 2));
  EXPECT_EQ(result.samples, noise);
  // The system source differs from call to call.
  synth.uniformSource = nullptr;
  // Zero steps again leave the raw noise in the output, so equal samples would mean that the noise
  // had repeated.
  EXPECT_NE(synth.synthesize("Hi", "en", style(), 0, 1.0f).samples,
            synth.synthesize("Hi", "en", style(), 0, 1.0f).samples);
}

TEST_F(Supertonic3SynthesizerTest, BucketModelsArePaddedAndCroppedBack) {
  // 6.96 s are 306 936 samples, 100 latent frames.
  auto synth = synthesizer({6.96f, 1, false}, VE::defaultOption());
  auto result = synth.synthesize("Hello", "en", style(), 3, 1.0f);
  // The vocoder saw 100 frames: 144 x 100 samples, shorter than the duration, all kept.
  ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(C * 100));
  // Sample 99 is the last real frame of channel 0, and the sum is 93. Without cropping, the
  // vocoder would have seen 128 frames and returned 18432 samples.
  EXPECT_FLOAT_EQ(result.samples[99], 0 + 1 + 2 + 3 * 30.0f);
  // The fixed 128-frame model refuses another length.
  auto [model, padded] = synth.store->vectorEstimator(100);
  EXPECT_EQ(padded, 128);
  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs = {
      {"noisy_latent",
       coreml::MLMultiArray::make({1, C, 100}, coreml::MLMultiArrayDataType::float32)},
      {"text_emb", coreml::MLMultiArray::make({1, 1, 128}, coreml::MLMultiArrayDataType::float32)},
      {"style_ttl",
       coreml::MLMultiArray::make({1, 50, 256}, coreml::MLMultiArrayDataType::float32)},
      {"latent_mask",
       coreml::MLMultiArray::make({1, 1, 100}, coreml::MLMultiArrayDataType::float32)},
      {"text_mask", coreml::MLMultiArray::make({1, 1, 128}, coreml::MLMultiArrayDataType::float32)},
      {"current_step", coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::float32)},
      {"total_step", coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::float32)}};
  // The other inputs have their declared shapes, so the length of 100 in the latent and its mask
  // is what the model rejects.
  EXPECT_ANY_THROW(model->prediction(coreml::MLDictionaryFeatureProvider(inputs)));
}

TEST_F(Supertonic3SynthesizerTest, RefusesBadInputsBeforeOrAtTheirStage) {
  struct Case {
    const char* name;
    float duration;
    Supertonic3VoiceStyle voice;
    int steps;
    Kind kind;
    std::string stage;
  };
  // The stage tells where the pipeline stopped. The 768 values do not fill {1, 50, 256}, and 1e30
  // s would need about 4.4e34 samples, more than a 64-bit count can hold.
  const std::vector<Case> cases = {
      {"short style", 2.0f, style(768), 1, Kind::invalidTensorShape, "tensor"},
      {"negative steps", 2.0f, style(), -1, Kind::inferenceFailed, "vector_estimator"},
      {"endless duration", 1e30f, style(), 1, Kind::inferenceFailed, "duration_predictor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The duration is baked into the model files, so each case gets its own folder and store.
    foundation::TemporaryDirectory base("supertonic3-bad-");
    writeRepository(base.path() / "supertonic-3", {c.duration, 1, false});
    auto store = std::make_shared<Supertonic3ModelStore>(base.path(), MLComputeUnits::cpuOnly,
                                                         VE::dynamic(Q::int8));
    store->loadIfNeeded();
    auto processor = std::make_shared<Supertonic3UnicodeProcessor>();
    Supertonic3Synthesizer synth{store, processor, constantUniform(1.0f)};
    auto error = errorOf([&] { synth.synthesize("Hi", "en", c.voice, c.steps, 1.0f); });
    EXPECT_EQ(error.errorCase(), c.kind) << error.description();
    EXPECT_EQ(error.stage(), c.stage);
  }
  auto synth = synthesizer({});
  // With the models gone, a valid language reports notInitialized but "zh" still reports the
  // language, so the language is checked before the models are needed.
  synth.store->unload();
  EXPECT_EQ(errorOf([&] { synth.synthesize("Hi", "en", style(), 1, 1.0f); }).errorCase(),
            Kind::notInitialized);
  EXPECT_EQ(errorOf([&] { synth.synthesize("Hi", "zh", style(), 1, 1.0f); }).errorCase(),
            Kind::unsupportedLanguage);
}

class Supertonic3ManagerTest : public Supertonic3SynthesizerTest {};

TEST_F(Supertonic3ManagerTest, JoinsParagraphsWithSilence) {
  writeRepository(dir.path() / "supertonic-3", {0.1f, 1, false});
  Supertonic3Manager manager(dir.path(), MLComputeUnits::cpuOnly, VE::dynamic(Q::int8));
  EXPECT_FALSE(manager.isAvailable());
  // A manager that has been constructed but not initialized refuses to speak even though its files
  // are already in place.
  EXPECT_EQ(errorOf([&] { manager.synthesize("Hi", "en", style(), 1, 1.0f, 0.05f); }).errorCase(),
            Kind::notInitialized);
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  manager.setUniformSourceForTesting(constantUniform(1.0f));

  // 0.1 s chunks: 2 frames, 288 samples each.
  auto one = manager.synthesize("Hello there.", "en", style(), 1, 1.0f, 0.05f);
  EXPECT_EQ(one.samples.size(), 288u);
  EXPECT_FLOAT_EQ(one.duration, 0.1f);

  // The gap is 0.05 x 44100 = 2205 samples and lies between the chunks, with none after the last.
  // Both chunks hold 10 because a single step adds 0 + 10 to zero noise.
  auto two = manager.synthesize("Hello there.\n\nGood bye.", "en", style(), 1, 1.0f, 0.05f);
  ASSERT_EQ(two.samples.size(), 288u + 2205u + 288u);
  EXPECT_FLOAT_EQ(two.samples[287], 10.0f);
  for (std::size_t i = 288; i < 288 + 2205; ++i) ASSERT_EQ(two.samples[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(two.samples[288 + 2205], 10.0f);
  EXPECT_FLOAT_EQ(two.duration, 0.1f + 0.1f + 0.05f);

  // A negative silence adds no samples but still lowers the duration.
  auto negative = manager.synthesize("A.\n\nB.", "en", style(), 1, 1.0f, -0.02f);
  EXPECT_EQ(negative.samples.size(), 576u);
  EXPECT_FLOAT_EQ(negative.duration, 0.18f);

  // A Korean chunk too long for the positions is spoken in more than one piece.
  std::string korean;
  // Each syllable decomposes into three scalars, so 57 of them become 171, beyond the 128
  // positions. One piece gives 288 samples, so a larger count proves a split.
  for (int i = 0; i < 57; ++i) korean += "\ud55c";
  EXPECT_GT(manager.synthesize(korean, "ko", style(), 1, 1.0f, 0.0f).samples.size(), 288u);

  struct Case {
    std::string text;
    std::string language;
    int steps;
    float silence;
    Kind kind;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Empty text is reported before the language is looked at, as the pair "" and "xx" shows, and
  // language codes are case-sensitive. The silence is checked even for "Hi", a single chunk with
  // no gap to fill; 1e9 s would be about 4.4e13 samples.
  for (const Case& c :
       {Case{" \n ", "en", 1, 0.05f, Kind::emptyText}, Case{"", "xx", 1, 0.05f, Kind::emptyText},
        Case{"Hi", "zh", 1, 0.05f, Kind::unsupportedLanguage},
        Case{"Hi", "EN", 1, 0.05f, Kind::unsupportedLanguage},
        Case{"Hi", "en", -1, 0.05f, Kind::inferenceFailed},
        Case{"Hi", "en", 1, inf, Kind::inferenceFailed},
        Case{"Hi", "en", 1, std::nanf(""), Kind::inferenceFailed},
        Case{"Hi", "en", 1, 1e9f, Kind::inferenceFailed}}) {
    EXPECT_EQ(errorOf([&] {
                manager.synthesize(c.text, c.language, style(), c.steps, 1.0f, c.silence);
              }).errorCase(),
              c.kind)
        << c.text << " " << c.language << " " << c.steps << " " << c.silence;
  }

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(errorOf([&] { manager.synthesize("Hi", "en", style(), 1, 1.0f, 0.05f); }).errorCase(),
            Kind::notInitialized);
  // The same manager can be initialized again after cleanup. Only the sample count is compared, as
  // it does not depend on the noise.
  manager.initialize();
  EXPECT_EQ(manager.synthesize("Hi", "en", style(), 1, 1.0f, 0.05f).samples.size(), 288u);
}

TEST_F(Supertonic3ManagerTest, BrokenIndexerLeavesTheManagerCreated) {
  writeRepository(dir.path() / "supertonic-3", {});
  // The models are valid here, so the indexer alone makes initialize fail, with a fraction, an
  // object and 2^64, which is too large for 64 bits.
  for (const char* indexer : {"[1.5]", "{}", "[18446744073709551616]"}) {
    FileManager::writeFile(dir.path() / "supertonic-3/unicode_indexer.json", indexer);
    Supertonic3Manager manager(dir.path(), MLComputeUnits::cpuOnly, VE::dynamic(Q::int8));
    auto error = errorOf([&] { manager.initialize(); });
    EXPECT_EQ(error.errorCase(), Kind::unicodeIndexerLoadFailed) << indexer;
    EXPECT_FALSE(manager.isAvailable());
  }
  // A table of two entries is accepted: initialization checks the form of the indexer, not how
  // many scalars it covers.
  FileManager::writeFile(dir.path() / "supertonic-3/unicode_indexer.json", "[0, 1]");
  auto manager = Supertonic3Manager::downloadAndCreate(dir.path(), MLComputeUnits::cpuOnly,
                                                       VE::dynamic(Q::int8));
  EXPECT_TRUE(manager->isAvailable());
}

}  // namespace supertonic3_synthesizer_test
}  // namespace drovan
