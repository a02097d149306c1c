/*
 * Runs the synthesis chain on tiny scripted models whose output can be worked out by hand. Token
 * ids set the frame counts, the encoder's priors are spread over those frames with seeded noise, a
 * bucket model turns the latent into audio, and the result is trimmed, faded and clamped.
 * expectedAudio() rebuilds that result in plain loops for comparison. Further tests cover refused
 * inputs, durations that cannot be used and model outputs of the wrong size or type, and some call
 * the static steps directly without a model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "BrennicTestModels.h"
#include "Shared/Catalogue/ModelNames.h"
#include "TTS/Brennic/BrennicError.h"
#include "TTS/Brennic/BrennicModelStore.h"
#include "TTS/Brennic/BrennicNoise.h"
#include "TTS/Brennic/BrennicSynthesizer.h"
#include "coreml/Float16.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLMultiArray.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace drovan {
namespace brennic_synthesizer_test {

namespace fs = std::filesystem;
using brennic_test::EncoderScript;
using brennic_test::SynthesizerScript;
using coreml::MLComputeUnits;
using mlmodel::DataType;
using Kind = BrennicError::Kind;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Captures the thrown error so that its kind, message and frame count can be checked one by one.
// If nothing is thrown, the test is marked as failed and a notInitialized value lets it carry on.
BrennicError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const BrennicError& error) {
    return error;
  }
  ADD_FAILURE() << "no BrennicError";
  return BrennicError::notInitialized();
}

// Token ids that the tiny encoder turns into these frame counts (ceil(0.98 t) = t).
std::vector<std::int32_t> framesOf(std::initializer_list<std::int32_t> frames) { return frames; }
// Equal tokens make the total easy to choose: 64 tokens of 32 frames give exactly 2048 at speed 1.
std::vector<std::int32_t> repeated(std::size_t count, std::int32_t frames) {
  return std::vector<std::int32_t>(count, frames);
}

// What the chain must give for the tiny models' default script: the latent of the token
// priors and seeded noise, plus half the frame mask, flattened and repeated, then finished.
std::vector<float> expectedAudio(const std::vector<std::int32_t>& tokens, int channels, int bucket,
                                 float noiseScale, std::uint64_t seed, std::int64_t repeats = 1) {
  // The default script is fixed here, so this helper fits tests that leave the encoder's scales
  // alone. Only the number of repeats made by the bucket model can be varied.
  const EncoderScript script;
  long long total = 0;
  for (auto t : tokens) total += t;
  // Laid out channel by channel: frame f of channel k sits at k * bucket + f. Frames past the
  // total keep their 0.
  std::vector<float> audio(static_cast<std::size_t>(channels) * bucket, 0.0f);
  BrennicNoise noise(seed);
  // Counts frames across tokens and is not reset between them: for tokens 3, 5, 2 the second token
  // fills frames 3 to 7.
  long long frame = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    for (int r = 0; r < tokens[i]; ++r, ++frame) {
      for (int k = 0; k < channels; ++k) {
        const float mean = static_cast<float>(tokens[i]) * script.meanScale +
                           static_cast<float>(k) * script.channelStep;
        // The order of the draws is part of the contract: one value per channel within a frame,
        // then the next frame. Swapping the two loops would hand the same noise to other positions
        // and break exact equality.
        const float e = noise.nextGaussian();
        audio[static_cast<std::size_t>(k) * bucket + frame] =
            mean + noiseScale * (e * std::exp(script.logDeviation));
      }
    }
  }
  // The mask adds its half to spoken frames alone, so the padding up to the bucket size stays
  // exactly 0.
  for (int k = 0; k < channels; ++k)
    for (long long o = 0; o < total; ++o) audio[static_cast<std::size_t>(k) * bucket + o] += 0.5f;
  std::vector<float> repeatedAudio;
  for (std::int64_t r = 0; r < repeats; ++r)
    repeatedAudio.insert(repeatedAudio.end(), audio.begin(), audio.end());
  // The production step is reused for trimming, fading and clamping, so a mistake in it would not
  // show up in this comparison. FinishingTrimsFadesAndClamps checks it against literal values.
  BrennicSynthesizer::finishAudio(repeatedAudio, total);
  return repeatedAudio;
}

class BrennicSynthesizerTest : public ::testing::Test {
 protected:
  // A loaded store over a variant folder of tiny models with `channels` latent channels.
  BrennicSynthesizer synthesizer(BrennicVariant variant, const EncoderScript& encoder = {},
                                 const SynthesizerScript& bucketModels = {}, int channels = 0) {
    // 0 stands for the variant's own channel count; another number builds models that disagree
    // with the variant on purpose.
    if (channels == 0) channels = BrennicConstants::interChannels(variant);
    const auto folder = dir.path() / variant.repo().folderName();
    // Several calls in one test share this folder, so models from an earlier script are cleared
    // first. An earlier synthesizer of the same variant would then open its next bucket from the
    // new files, so finish with it before calling this again.
    fs::remove_all(folder);
    brennic_test::writeVariantFolder(folder, channels, encoder, bucketModels);
    auto store = std::make_shared<BrennicModelStore>(variant, dir.path(), MLComputeUnits::cpuOnly);
    // Loaded here because synthesize() takes the encoder from the store and does not load it
    // itself.
    store->loadIfNeeded();
    return {store, variant};
  }

  testsupport::LoopbackHub hub;  // nothing is served: every file is local
  foundation::TemporaryDirectory dir{"brennic-synth-"};
};

TEST_F(BrennicSynthesizerTest, ExpandsPriorsToFramesWithSeededNoise) {
  for (BrennicVariant variant :
       std::vector<BrennicVariant>{BrennicVariant::nano, BrennicVariant::micro}) {
    SCOPED_TRACE(variant.rawValue());
    const int channels = BrennicConstants::interChannels(variant);
    auto synth = synthesizer(variant);
    const auto tokens = framesOf({3, 5, 2});
    const auto samples = synth.synthesize(tokens, 0.667f, 1.0f, 42);
    // 10 frames in bucket 256: the audio (C x 256 values) is cut to 2 560 samples.
    ASSERT_EQ(samples.size(), 2560u);
    // Exact equality holds because both sides do the same float arithmetic in the same order. The
    // looser check after it allows four deviations of noise, 4 * 0.667 * exp(-3), about 0.133,
    // around the prior mean plus the mask's half.
    EXPECT_EQ(samples, expectedAudio(tokens, channels, 256, 0.667f, 42));
    // Frame 3 of channel 1 is token 1's first frame; frame 10 lies past the mask.
    EXPECT_NEAR(samples[256 + 3], 0.05f + 0.001f + 0.5f, 4 * 0.667f * std::exp(-3.0f));
    // Neither a prior nor the mask reaches this frame, so the value is exactly 0. Index 266 is
    // also beyond the 120 faded samples, so the fade is not what makes it 0.
    EXPECT_EQ(samples[256 + 10], 0.0f);

    // Equal seeds give equal audio; seed 0 stands for the golden-ratio seed.
    EXPECT_EQ(synth.synthesize(tokens, 0.667f, 1.0f, 42), samples);
    // A zero seed is replaced inside the noise generator, so both calls draw the same sequence.
    EXPECT_EQ(synth.synthesize(tokens, 0.667f, 1.0f, 0),
              synth.synthesize(tokens, 0.667f, 1.0f, 0x9E3779B97F4A7C15ull));
    EXPECT_NE(synth.synthesize(tokens, 0.667f, 1.0f, 43), samples);
    // No noise: every frame is the prior mean.
    EXPECT_EQ(synth.synthesize(tokens, 0.0f, 1.0f, 42), expectedAudio(tokens, channels, 256, 0, 1));
  }
}

TEST_F(BrennicSynthesizerTest, BucketsTrimmingAndSpeed) {
  // The 2 makes the bucket model emit its flattened latent twice, which gives more samples than
  // the frame limit allows and so makes the trim visible.
  auto synth = synthesizer(BrennicVariant::nano, {}, {1.0f, 2, DataType::float32});
  // 300 frames use bucket 384: 128 x 384 x 2 = 98 304 samples, cut to 76 800.
  const auto tokens = repeated(30, 10);
  auto samples = synth.synthesize(tokens, 0.0f, 1.0f, 1);
  ASSERT_EQ(samples.size(), 76800u);
  // The last argument repeats the expected block twice, to match the bucket script above.
  EXPECT_EQ(samples, expectedAudio(tokens, 128, 384, 0.0f, 1, 2));
  // Token id 10 gives a mean of 0.1, channel 1 adds 0.001 and the mask 0.5. With noise scale 0 the
  // sum is exact, so no tolerance is needed.
  EXPECT_EQ(samples[384 + 299], 0.1f + 0.001f + 0.5f);  // last masked frame of channel 1
  EXPECT_EQ(samples[384 + 300], 0.0f);                  // first frame past the mask
  EXPECT_EQ(synth.store->loadedBuckets(), std::vector<int>{384});

  // Exactly 2048 frames use the largest bucket; 2049 overflow.
  EXPECT_EQ(synth.synthesize(repeated(64, 32), 0.0f, 1.0f, 1).size(), 2048u * 256);
  // One extra token of one frame takes the total from 2048 to 2049, the first count without a
  // bucket.
  auto tooLong = repeated(64, 32);
  tooLong.push_back(1);
  auto overflow = errorOf([&] { synth.synthesize(tooLong, 0.0f, 1.0f, 1); });
  EXPECT_EQ(overflow.errorCase(), Kind::durationOverflow);
  EXPECT_EQ(overflow.description(),
            "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input "
            "chunk.");

  // The encoder is asked of the store on every call: once unloaded, the next call fails.
  synth.store->unload();
  EXPECT_EQ(errorOf([&] { synth.synthesize(tokens, 0.0f, 1.0f, 1); }).errorCase(),
            Kind::notInitialized);

  // Speed 2 halves the durations to 30 x 5 frames; the audio (128 x 256 samples) is shorter
  // than 150 x 256 and stays whole.
  auto fast = synthesizer(BrennicVariant::nano);
  // At speed 1 a token of 10 lasts 9.8 frames before rounding up; at speed 2 that is 4.9, which
  // becomes 5. The total of 150 frames needs bucket 256 and would allow 38 400 samples, but the
  // model gives 32 768.
  const auto halved = fast.synthesize(tokens, 0.0f, 2.0f, 1);
  ASSERT_EQ(halved.size(), 128u * 256);
  // Speed changes how long a token lasts and not its prior: the mean is still the 0.1 of token id
  // 10.
  EXPECT_EQ(halved[256 + 149], 0.1f + 0.001f + 0.5f);
  EXPECT_EQ(halved[256 + 150], 0.0f);
}

TEST_F(BrennicSynthesizerTest, EveryOutputTypeReadsAlike) {
  const auto tokens = framesOf({4, 7, 1, 6});
  // The default scripts serve as the reference for the other two output types.
  auto reference = synthesizer(BrennicVariant::nano).synthesize(tokens, 0.5f, 1.0f, 9);
  for (DataType type : {DataType::float64, DataType::float16}) {
    SCOPED_TRACE(mlmodel::milTypeName(type));
    EncoderScript encoder;
    encoder.outputType = type;
    auto samples = synthesizer(BrennicVariant::nano, encoder, {1.0f, 1, type})
                       .synthesize(tokens, 0.5f, 1.0f, 9);
    ASSERT_EQ(samples.size(), reference.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // A double holds each float32 value exactly, so nothing may differ. Half precision rounds
      // the priors, which calls for a tolerance, but the frame counts still agree: 0.98 * 7 = 6.86
      // is far enough from a whole number to round up to 7 either way.
      if (type == DataType::float64)
        ASSERT_EQ(samples[i], reference[i]) << i;
      else
        ASSERT_NEAR(samples[i], reference[i], 2e-3) << i;
    }
  }
}

TEST_F(BrennicSynthesizerTest, NonFiniteLogDurationsAreRefusedInEveryType) {
  for (DataType type : {DataType::float16, DataType::float32, DataType::float64}) {
    // Minus infinity is refused too, although its exponential would be a harmless-looking duration
    // of 0.
    for (float bad : {kNaN, kInf, -kInf}) {
      SCOPED_TRACE(mlmodel::milTypeName(type) + " " + std::to_string(bad));
      EncoderScript encoder;
      encoder.outputType = type;
      // A log duration of 1 is exp(1), about 2.72, so each good token lasts 3 frames. That is
      // where the 3 * 256 samples of the one-token call below come from.
      encoder.fixedLogw = std::vector<float>(512, 1.0f);
      (*encoder.fixedLogw)[1] = bad;
      auto synth = synthesizer(BrennicVariant::nano, encoder);
      // Three tokens bring index 1, the bad entry, into the range that is read.
      auto error = errorOf([&] { synth.synthesize(framesOf({1, 1, 1}), 0.0f, 1.0f, 1); });
      EXPECT_EQ(error.errorCase(), Kind::inputProcessingFailed);
      EXPECT_NE(error.message().find("token 1"), std::string::npos) << error.message();
      // Past the tokens, the same value is never read.
      EXPECT_EQ(synth.synthesize(framesOf({1}), 0.0f, 1.0f, 1).size(), 3u * 256);
    }
  }
}

TEST_F(BrennicSynthesizerTest, RefusesBadInputsBeforeAnyModel) {
  // An unloaded store: only errors raised before the encoder runs come out as themselves.
  BrennicSynthesizer unloaded{std::make_shared<BrennicModelStore>(BrennicVariant::nano, dir.path(),
                                                                  MLComputeUnits::cpuOnly),
                              BrennicVariant::nano};
  // Rows that expect notInitialized have passed the input checks and reached the unloaded store.
  // They show that 512 tokens and a negative speed are accepted at this point. The speed 1e-40 is
  // finite and not 0, yet its reciprocal overflows a float to infinity, so it is refused as well.
  const struct {
    std::size_t tokens;
    float noiseScale;
    float speed;
    Kind kind;
    const char* description;
  } cases[] = {
      {0, 0.667f, 1.0f, Kind::inputProcessingFailed,
       "Brennic input processing failed: token count 0 out of range (1...512)"},
      {513, 0.667f, 1.0f, Kind::inputProcessingFailed,
       "Brennic input processing failed: token count 513 out of range (1...512)"},
      {3, 0.667f, 0.0f, Kind::inputProcessingFailed,
       "Brennic input processing failed: speed must be finite and not 0 (got 0)"},
      {3, 0.667f, -0.0f, Kind::inputProcessingFailed,
       "Brennic input processing failed: speed must be finite and not 0 (got -0)"},
      {3, 0.667f, kNaN, Kind::inputProcessingFailed,
       "Brennic input processing failed: speed must be finite and not 0 (got nan)"},
      {3, 0.667f, kInf, Kind::inputProcessingFailed,
       "Brennic input processing failed: speed must be finite and not 0 (got inf)"},
      {3, 0.667f, 1e-40f, Kind::inputProcessingFailed, nullptr},
      {3, kNaN, 1.0f, Kind::inputProcessingFailed,
       "Brennic input processing failed: noise scale must be finite (got nan)"},
      {3, 0.667f, 1.0f, Kind::notInitialized,
       "Brennic backend is not initialized; call initialize() first."},
      {512, 0.667f, -1.0f, Kind::notInitialized, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tokens) + " tokens, speed " + std::to_string(c.speed));
    auto error =
        errorOf([&] { unloaded.synthesize(repeated(c.tokens, 1), c.noiseScale, c.speed, 1); });
    EXPECT_EQ(error.errorCase(), c.kind);
    // A null description leaves the wording open and checks the kind alone.
    if (c.description) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
  // A null store is reported like an unloaded one and is not dereferenced.
  BrennicSynthesizer noStore{nullptr, BrennicVariant::nano};
  EXPECT_EQ(errorOf([&] { noStore.synthesize({1}, 0, 1, 1); }).errorCase(), Kind::notInitialized);
}

TEST_F(BrennicSynthesizerTest, DurationsThatCannotBeSpoken) {
  // The encoder's log durations are valid here; the speed alone makes the total unusable.
  auto synth = synthesizer(BrennicVariant::nano);
  // A negative speed makes every duration 0.
  EXPECT_EQ(errorOf([&] {
              synth.synthesize(framesOf({3, 4}), 0.0f, -1.0f, 1);
            }).description(),
            "Brennic input processing failed: predicted zero total duration");

  // exp(80) is a finite float of about 5.5e34, too large for a 64-bit count, so the largest count
  // is reported in its place. With log(999.7) at speed 0.5, each token is 1999.4 frames, rounded
  // up to 2000, which makes 4000 for two. exp(2) is about 7.39, and dividing it by 1e-38 passes
  // the float limit of about 3.4e38.
  const struct {
    std::vector<float> logw;
    float speed;
    Kind kind;
    long long frames;
  } cases[] = {
      // Finite but far beyond any bucket: reported without overflowing.
      {{80.0f, 80.0f}, 1.0f, Kind::durationOverflow, std::numeric_limits<long long>::max()},
      {{std::log(2999.5f)}, 1.0f, Kind::durationOverflow, 3000},
      {{std::log(999.7f), std::log(999.7f)}, 0.5f, Kind::durationOverflow, 4000},
      // exp overflows to infinity: not a duration.
      {{89.0f}, 1.0f, Kind::inputProcessingFailed, 0},
      {{2.0f}, 1e-38f, Kind::inputProcessingFailed, 0},
      // Under a negative speed an infinite product is negative, hence 0 frames.
      {{89.0f}, -1.0f, Kind::inputProcessingFailed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.logw[0]) + " at speed " + std::to_string(c.speed));
    // Called directly, so the log durations can be chosen freely without a model in between.
    auto error = errorOf([&] { BrennicSynthesizer::durations(c.logw, c.speed); });
    EXPECT_EQ(error.errorCase(), c.kind) << error.description();
    // The frame count means something for overflows alone; the 0 in the other rows is a filler.
    if (c.kind == Kind::durationOverflow) {
      EXPECT_EQ(error.frames(), c.frames);
    }
  }
  EXPECT_EQ(
      errorOf([&] { BrennicSynthesizer::durations(std::vector<float>{89.0f}, -1.0f); }).message(),
      "predicted zero total duration");
  // exp(0) is 1 frame and 2.5 rounds up to 3. exp(-200) underflows to 0 in float, so that token
  // gets no frames; this is allowed as long as the total is not 0.
  EXPECT_EQ(BrennicSynthesizer::durations(std::vector<float>{0.0f, -200.0f, std::log(2.5f)}, 1.0f),
            (std::vector<int>{1, 0, 3}));
}

// One position short of the full 512: 128 channels * 511 = 65 408 values where 65 536 are needed.
EncoderScript shortPriors() {
  EncoderScript script;
  script.priorPositions = 511;
  return script;
}

// Makes the encoder return these log durations whatever the token ids are, including a list
// shorter than the tokens.
EncoderScript fixedLogw(std::vector<float> values) {
  EncoderScript script;
  script.fixedLogw = std::move(values);
  return script;
}

// Output sizes are checked before they are indexed. The prior has to cover channels * 512 values
// even for three tokens, while logw needs one value per token. The last row gives micro 128 * 512
// = 65 536 values where its 192 channels need 98 304.
TEST_F(BrennicSynthesizerTest, OutputsThatDisagreeWithTheChain) {
  const struct {
    const char* name;
    EncoderScript encoder;
    BrennicVariant variant;
    int channels;
    const char* message;
  } cases[] = {
      {"short m_p", shortPriors(), BrennicVariant::nano, 128,
       "output 'm_p' holds 65408 values, expected at least 65536"},
      {"short logw", fixedLogw({1.0f, 1.0f}), BrennicVariant::nano, 128,
       "output 'logw' holds 2 values, expected at least 3"},
      {"nano models under micro",
       {},
       BrennicVariant::micro,
       128,
       "output 'm_p' holds 65536 values, expected at least 98304"},
  };
  // The channel count is passed on its own so that a row can pair one variant's folder with the
  // other's model size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto synth = synthesizer(c.variant, c.encoder, {}, c.channels);
    auto error = errorOf([&] { synth.synthesize(framesOf({1, 2, 3}), 0.0f, 1.0f, 1); });
    EXPECT_EQ(error.errorCase(), Kind::predictionFailed);
    EXPECT_EQ(error.message(), c.message);
  }
  // Micro models under nano: the encoder's outputs are long enough, but the bucket model
  // refuses a latent of 128 channels.
  auto mismatched = synthesizer(BrennicVariant::nano, {}, {}, 192);
  EXPECT_EQ(errorOf([&] {
              mismatched.synthesize(framesOf({1, 2}), 0.0f, 1.0f, 1);
            }).errorCase(),
            Kind::predictionFailed);
}

TEST(BrennicOutputTest, ReadsEveryFloatTypeAndRefusesTheRest) {
  // Builds a 1 x n array of the given type; each double is converted to that type as it is stored.
  auto array = [](coreml::MLMultiArrayDataType type, const std::vector<double>& values) {
    auto a = coreml::MLMultiArray::make({1, static_cast<std::int64_t>(values.size())}, type);
    for (std::size_t i = 0; i < values.size(); ++i)
      a->setNumber(static_cast<std::int64_t>(i), values[i]);
    return a;
  };
  // The last value, 3e39, is finite as a double but too large for a float. It is therefore already
  // infinite when stored as float32, and becomes so on reading from float64.
  const std::vector<double> values{0.5, -kInf, kInf, kNaN, 1e-7, 3.0e38 * 10};
  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> outputs{
      {"f32", array(coreml::MLMultiArrayDataType::float32, values)},
      {"f64", array(coreml::MLMultiArrayDataType::float64, values)},
      {"i32", array(coreml::MLMultiArrayDataType::int32, {1, 2})},
  };
  // A half array written bit by bit: a subnormal, infinities and a signalling-pattern NaN.
  auto half = coreml::MLMultiArray::make({4}, coreml::MLMultiArrayDataType::float16);
  const std::uint16_t bits[] = {0x0001, 0xFC00, 0x7C00, 0x7D01};
  // Copied as raw bits, so no conversion on the way in can round the subnormal or change the NaN's
  // pattern.
  std::copy(std::begin(bits), std::end(bits), static_cast<std::uint16_t*>(half->dataPointer()));
  outputs["f16"] = half;
  const coreml::MLDictionaryFeatureProvider provider(outputs);

  for (const char* name : {"f32", "f64"}) {
    const auto read = BrennicSynthesizer::readFloatOutput(provider, name);
    ASSERT_EQ(read.size(), values.size()) << name;
    EXPECT_EQ(read[0], 0.5f);
    EXPECT_EQ(read[1], -kInf);
    EXPECT_EQ(read[2], kInf);
    EXPECT_TRUE(std::isnan(read[3]));
    EXPECT_EQ(read[4], 1e-7f);
    EXPECT_EQ(read[5], kInf) << name;  // float64 beyond float32 narrows to infinity
  }
  const auto widened = BrennicSynthesizer::readFloatOutput(provider, "f16");
  // The smallest half-precision subnormal must survive widening and not be flushed to 0.
  EXPECT_EQ(widened[0], std::ldexp(1.0f, -24));
  EXPECT_EQ(widened[1], -kInf);
  EXPECT_EQ(widened[2], kInf);
  EXPECT_TRUE(std::isnan(widened[3]));

  // An integer array is refused instead of converted, so a model with the wrong output type is
  // noticed.
  EXPECT_EQ(errorOf([&] { BrennicSynthesizer::readFloatOutput(provider, "i32"); }).description(),
            "Brennic CoreML prediction failed: unsupported dtype for 'i32'");
  // An absent name is the same kind of error as a wrong type, but the message tells the two apart.
  EXPECT_EQ(errorOf([&] { BrennicSynthesizer::readFloatOutput(provider, "audio"); }).description(),
            "Brennic CoreML prediction failed: missing output 'audio'");
}

TEST(BrennicOutputTest, FinishingTrimsFadesAndClamps) {
  // 100 samples: faded over 50 at each end.
  std::vector<float> samples(100, 0.8f);
  // One frame allows 256 samples, so these 100 are not trimmed. The fade would run 120 samples but
  // is limited to half the length, here 50.
  BrennicSynthesizer::finishAudio(samples, 1);
  EXPECT_EQ(samples[0], 0.0f);
  EXPECT_EQ(samples[99], 0.0f);
  EXPECT_EQ(samples[25], 0.8f * (25.0f / 50.0f));
  // The fade out mirrors the fade in: index 74 is 25 samples from the last one, as index 25 is
  // from the first.
  EXPECT_EQ(samples[74], 0.8f * (25.0f / 50.0f));
  EXPECT_EQ(samples[49], 0.8f * (49.0f / 50.0f));
  EXPECT_EQ(samples[50], 0.8f * (49.0f / 50.0f));

  // Longer audio: cut to frames x 256, faded over 120 samples.
  std::vector<float> longer(1000, 0.25f);
  // Three frames keep 768 of the 1000 samples. The fade comes after the cut, otherwise the ramp at
  // the end would be cut off with the tail.
  BrennicSynthesizer::finishAudio(longer, 3);
  ASSERT_EQ(longer.size(), 768u);
  // Halfway through the 120-sample ramp the gain is 60 / 120; at index 120 the level is back to
  // full.
  EXPECT_EQ(longer[60], 0.25f * 0.5f);
  EXPECT_EQ(longer[767 - 60], 0.25f * 0.5f);
  EXPECT_EQ(longer[120], 0.25f);
  EXPECT_EQ(longer[767 - 120], 0.25f);

  // One sample is only clamped; non-finite samples end within [-1, 1].
  std::vector<float> one{5.0f};
  // Half of one sample is a fade of length 0, so the sample is not multiplied by a gain of 0 and
  // silenced.
  BrennicSynthesizer::finishAudio(one, 1);
  EXPECT_EQ(one, std::vector<float>{1.0f});
  // Ten frames allow 2560 samples, so nothing is cut, and indices 200 to 203 lie between the two
  // fades of 120. What happens to them is due to the clamp and the NaN handling alone.
  std::vector<float> wild(400, 0.0f);
  wild[200] = kNaN;
  wild[201] = kInf;
  wild[202] = -kInf;
  wild[203] = -3.0f;
  BrennicSynthesizer::finishAudio(wild, 10);
  // NaN becomes silence and not one of the limits, while the infinities go to the limit of their
  // sign.
  EXPECT_EQ(wild[200], 0.0f);
  EXPECT_EQ(wild[201], 1.0f);
  EXPECT_EQ(wild[202], -1.0f);
  EXPECT_EQ(wild[203], -1.0f);
}

}  // namespace brennic_synthesizer_test
}  // namespace drovan
