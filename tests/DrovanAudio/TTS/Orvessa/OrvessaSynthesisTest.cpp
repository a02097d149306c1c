/*
 * Checks the numeric steps behind one spoken chunk, first one by one and then together. Predicted
 * durations become whole frame counts, per-token columns are repeated to match those frames,
 * seeded noise is drawn at 600 samples a frame, and model outputs are read through their strides.
 * The chunk tests then run synthesizeChunk on scripted models whose audio is the noise plus known
 * offsets, so each sample can be predicted from the token, the speaker and the seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "OrvessaTestModels.h"
#include "TTS/Orvessa/OrvessaError.h"
#include "TTS/Orvessa/OrvessaSynthesis.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace orvessa_synthesis_test {

namespace S = OrvessaSynthesis;
using Kind = OrvessaError::Kind;

// Passes the caught error on for closer checks; if the action throws none, the test is marked as
// failed and continues with a substitute.
OrvessaError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const OrvessaError& error) {
    return error;
  }
  ADD_FAILURE() << "no OrvessaError";
  return OrvessaError::notInitialized();
}

// The duration is divided by the speed, rounded with ties to the even neighbour, and raised to at
// least one frame. For example 9 / 2 = 4.5 gives 4, 11 / 2 = 5.5 gives 6, and 0.5 rounds to 0 and
// is lifted to 1.
TEST(OrvessaSynthesisTest, FrameDurationsRoundHalfToEvenAndKeepOneFrame) {
  const struct {
    float duration, speed;
    std::int64_t frames;
  } cases[] = {{3.0f, 1.0f, 3},
               {2.5f, 1.0f, 2},
               {3.5f, 1.0f, 4},
               {0.4f, 1.0f, 1},
               {-7.0f, 1.0f, 1},
               {0.0f, 1.0f, 1},
               {9.0f, 2.0f, 4},
               {11.0f, 2.0f, 6},
               {4.0f, 0.5f, 8},
               {1e9f, 1.0f, 1000000000},
               {0.5f, 1.0f, 1},
               // Any negative prediction is one frame, however far below the range it lies.
               {-1e30f, 1.0f, 1},
               {-5.0f, 1e-30f, 1},
               {3.0f, -1.0f, 1}};
  for (const auto& c : cases) {
    const float one[] = {c.duration};
    EXPECT_EQ(S::frameDurations(one, c.speed), std::vector<std::int64_t>{c.frames})
        << c.duration << " / " << c.speed;
  }
  // Quotients that are no frame count are a prediction failure, never a narrowed integer.
  const float inf = std::numeric_limits<float>::infinity();
  // The quotient decides, not the inputs: 5 / 1e-38 overflows a float to infinity and fails, while
  // -5 / 1e-30 in the table above stays finite and gives one frame. 1e30 is finite too, but too
  // large for a 64-bit count.
  const struct {
    float duration, speed;
  } bad[] = {{std::nanf(""), 1.0f}, {inf, 1.0f},    {-inf, 1.0f},
             {1e30f, 1.0f},         {5.0f, 1e-38f}, {-5.0f, 1e-38f}};
  for (const auto& c : bad) {
    // The valid first entry moves the bad one to index 1, so the message has to name the position
    // and not merely the first token.
    const float values[] = {0.0f, c.duration};
    const auto error = errorOf([&] { S::frameDurations(values, c.speed); });
    EXPECT_EQ(error.errorCase(), Kind::predictionFailed) << c.duration;
    EXPECT_NE(error.message().find("token 1"), std::string::npos) << error.message();
  }
}

TEST(OrvessaSynthesisTest, ExpandRepeatsEachColumnPerRow) {
  // Two rows of three columns, stored row by row. The counts belong to the columns and apply to
  // both rows alike, so each row grows to 2 + 1 + 3 = 6 values.
  const float matrix[] = {1, 2, 3, 10, 20, 30};
  const std::int64_t counts[] = {2, 1, 3};
  EXPECT_EQ(S::expandToFrames(matrix, 2, counts),
            (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));
}

TEST(OrvessaSynthesisTest, NoiseMatchesTheReferenceStream) {
  // Written by a numpy float32 transcription of the generator.
  const struct {
    std::uint64_t seed;
    std::vector<float> values;
  } cases[] = {
      {42, {0.414719522f, 0.652681291f, -0.891885996f, 1.32683372f, 1.7295928f}},
      {0, {1.27863348f, 0.214341f, 0.190824017f, 0.150621653f, 0.687954307f}},
      {0xFFFFFFFFFFFFFFFFull,
       {0.40389812f, -0.247169867f, -1.5578115f, 0.778584361f, 0.377619535f}},
  };
  for (const auto& c : cases) {
    const auto noise = S::gaussianNoise(5, c.seed);
    ASSERT_EQ(noise.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(noise[i], c.values[i], 2e-6f) << c.seed;
  }
  // Seed 0 gives the same stream as this constant, so these two seeds cannot be used to get
  // different noise.
  EXPECT_EQ(S::gaussianNoise(9, 0), S::gaussianNoise(9, 0x9E3779B97F4A7C15ull));
  // Asking for fewer values must not change the ones that are returned, even when the count is
  // odd: five values are the first five of six.
  const auto even = S::gaussianNoise(6, 7);
  const auto odd = S::gaussianNoise(5, 7);
  EXPECT_EQ(std::vector<float>(even.begin(), even.begin() + 5), odd);
  EXPECT_TRUE(S::gaussianNoise(0, 7).empty());
  // A long stream looks standard normal.
  const auto many = S::gaussianNoise(200000, 11);
  const double mean = std::accumulate(many.begin(), many.end(), 0.0) / many.size();
  double square = 0;
  for (float v : many) square += (v - mean) * (v - mean);
  // The bounds leave ample room for chance: with 200000 values the mean strays by about 0.002 and
  // the variance by about 0.003. The seed is fixed, so the result does not vary between runs.
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(square / many.size(), 1.0, 0.02);
}

TEST(OrvessaSynthesisTest, FloatOutputsAreReadThroughTheirStrides) {
  // A 2 × 3 matrix laid out column-major with padding, as shape [1, 2, 3].
  std::vector<float> storage = {1, 4, -1, 2, 5, -1, 3, 6, -1};
  // With strides 1 for rows and 3 for columns, row 0 sits at offsets 0, 3 and 6 and row 1 at 1, 4
  // and 7. A reader that took the storage as contiguous would return the -1 padding.
  auto strided = coreml::MLMultiArray::make(storage.data(), {1, 2, 3},
                                            coreml::MLMultiArrayDataType::float32, {9, 1, 3});
  auto flat = S::makeFloatArray(std::vector<float>{7, 8, 9}, {3});
  auto ints = S::makeInt32Array(std::vector<std::int32_t>{1, 2, 3}, {1, 3});
  const coreml::MLDictionaryFeatureProvider output(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
          {"d", strided}, {"audio", flat}, {"ids", ints}});
  EXPECT_EQ(S::readFloatOutput(output, "d", 2, 3), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // A one-dimensional array is accepted as a single row.
  EXPECT_EQ(S::readFloatOutput(output, "audio", 1, 3), (std::vector<float>{7, 8, 9}));

  const struct {
    const char* name;
    std::int64_t rows, columns;
    const char* message;
  } cases[] = {{"missing", 1, 3, "missing output 'missing'"},
               {"ids", 1, 3, "output 'ids' is not float32"},
               {"d", 3, 2, "output 'd' has shape [1, 2, 3], expected 3\u00D72"},
               {"d", 224, 3, "output 'd' has shape [1, 2, 3], expected 224\u00D73"}};
  for (const auto& c : cases) {
    const auto error = errorOf([&] { S::readFloatOutput(output, c.name, c.rows, c.columns); });
    EXPECT_EQ(error.errorCase(), Kind::predictionFailed);
    EXPECT_EQ(error.message(), c.message);
  }
}

class OrvessaChunkTest : public ::testing::Test {
 protected:
  // Writes a fresh pair of models for the script and loads both on the CPU. The running number
  // gives each call its own folder, so one test can hold models from several scripts. No
  // vocabulary is needed, as these tests pass token ids directly.
  std::pair<S::Model, S::Model> models(const orvessa_test::Script& script) {
    const auto folder = dir_.path() / std::to_string(count_++);
    orvessa_test::writeModelFolder(folder, script, "");
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = coreml::MLComputeUnits::cpuOnly;
    return {coreml::MLModel::load(folder / "OrvessaText.mlmodelc", configuration),
            coreml::MLModel::load(folder / "OrvessaAcoustic.mlmodelc", configuration)};
  }
  foundation::TemporaryDirectory dir_{"orvessa-chunk-"};
  int count_ = 0;
};

TEST_F(OrvessaChunkTest, FramesNoiseAndSpeakerReachTheAcousticModel) {
  const auto [text, acoustic] = models({});
  // Durations 0, 2, 0 frames plus the speaker id 1 each → 1, 3, 1 frames.
  const auto samples = S::synthesizeChunk({0, 4, 0}, 1, 9, text, acoustic, 1.0f);
  ASSERT_EQ(samples.size(), 5u * 600u);
  const auto noise = S::gaussianNoise(3000, 9);
  // The expected token for each of the five frames: the middle one fills three.
  const float token[] = {0, 4, 4, 4, 0};
  // A step of 97 does not divide 600, so the probes fall at different places within the frames and
  // still reach all five.
  for (std::size_t i = 0; i < samples.size(); i += 97)
    EXPECT_NEAR(samples[i], noise[i] + token[i / 600] + 1000.0f, 1e-3f) << i;
  EXPECT_EQ(S::synthesizeChunk({0, 4, 0}, 1, 9, text, acoustic, 1.0f), samples);
  EXPECT_NE(S::synthesizeChunk({0, 4, 0}, 1, 10, text, acoustic, 1.0f), samples);
  // At speed 2 the 3 frames of the middle token become 2 (1.5 → 2) and the others keep 1.
  EXPECT_EQ(S::synthesizeChunk({0, 4, 0}, 1, 9, text, acoustic, 2.0f).size(), 4u * 600u);
}

TEST_F(OrvessaChunkTest, WithoutASpeakerNoVoiceInputIsSent) {
  const auto [text, acoustic] = models({.voice = false});
  const auto samples = S::synthesizeChunk({0, 6, 0}, std::nullopt, 1, text, acoustic, 1.0f);
  ASSERT_EQ(samples.size(), 5u * 600u);
  // Token 6 has duration 3, so the frames are 1 + 3 + 1. Sample 700 lies in the second frame, the
  // first that belongs to the middle token.
  EXPECT_NEAR(samples[700], S::gaussianNoise(701, 1)[700] + 6.0f, 1e-3f);
  // A version 1.2 model asked without its speaker fails as a prediction.
  const auto [text12, acoustic12] = models({});
  EXPECT_EQ(errorOf([&] {
              S::synthesizeChunk({0, 6, 0}, std::nullopt, 1, text12, acoustic12, 1.0f);
            }).errorCase(),
            Kind::predictionFailed);
}

TEST_F(OrvessaChunkTest, TokenCountSpeedAndFrameLimit) {
  // A scale of 1 makes a token's duration equal to its id, so the frame total can be set directly
  // through the ids.
  const auto [text, acoustic] = models({.durationScale = 1.0f, .voice = false});
  const struct {
    std::size_t tokens;
    float speed;
    const char* message;
  } refused[] = {{2, 1.0f, "token count 2 out of range (3...512)"},
                 {513, 1.0f, "token count 513 out of range (3...512)"},
                 {3, 0.0f, "speed must be > 0, got 0.0"},
                 {3, -1.0f, "speed must be > 0, got -1.0"},
                 {3, std::nanf(""), "speed must be > 0, got nan"}};
  for (const auto& c : refused) {
    const auto error = errorOf([&] {
      S::synthesizeChunk(std::vector<std::int32_t>(c.tokens, 1), std::nullopt, 0, text, acoustic,
                         c.speed);
    });
    EXPECT_EQ(error.errorCase(), Kind::inputProcessingFailed);
    EXPECT_EQ(error.message(), c.message);
  }
  // Token 3998 between two zeros: 1 + 3998 + 1 = 4000 frames pass, 3999 make 4001.
  EXPECT_EQ(S::synthesizeChunk({0, 3998, 0}, std::nullopt, 0, text, acoustic, 1.0f).size(),
            4000u * 600u);
  const auto overflow = errorOf([&] {
    S::synthesizeChunk({0, 3999, 0}, std::nullopt, 0, text, acoustic, 1.0f);
  });
  EXPECT_EQ(overflow.errorCase(), Kind::durationOverflow);
  // The error carries the total that was reached, 1 + 3999 + 1, next to the limit.
  EXPECT_EQ(overflow.frames(), 4001);
  EXPECT_EQ(overflow.maxFrames(), 4000);
}

}  // namespace orvessa_synthesis_test
}  // namespace drovan
