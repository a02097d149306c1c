/*
 * Tests how predicted durations and a speed become sample counts, latent frames and masks, and how
 * values move in and out of multi-arrays. A plan divides each duration by the speed, holds both at
 * a lower limit of 0.05, multiplies by the sample rate and rounds up to whole frames; the longest
 * item sets the shared latent length. The trimming test covers the way back, cutting a waveform to
 * a duration. Errors are checked by kind, stage or full text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "TTS/Supertonic3/Supertonic3Error.h"
#include "TTS/Supertonic3/Supertonic3LatentPlan.h"
#include "TTS/Supertonic3/Supertonic3MultiArray.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(Supertonic3LatentPlanTest, SpeedRuleAndLatentFrames) {
  struct Case {
    float predicted;
    float speed;
    float seconds;
    std::int64_t wavLength;
    std::int64_t frames;
  };
  const std::vector<Case> cases = {
      // 88 200 samples are 28.7 frames of 3072, taken upward.
      {2.0f, 1.0f, 2.0f, 88200, 29},
      {2.0f, 2.0f, 1.0f, 44100, 15},
      // At or below 0.05 (and for a speed that is not a number) the divisor is 0.05.
      {0.1f, 0.05f, 2.0f, 88200, 29},
      {0.1f, 0.01f, 2.0f, 88200, 29},
      {0.1f, -3.0f, 2.0f, 88200, 29},
      {0.1f, nan, 2.0f, 88200, 29},
      // Durations below 0.05 s after the division become 0.05 s.
      {0.01f, 1.0f, 0.05f, 2205, 1},
      {-4.0f, 1.0f, 0.05f, 2205, 1},
      // Exactly one frame.
      {3072.0f / 44100.0f, 1.0f, 3072.0f / 44100.0f, 3072, 1},
  };
  for (const auto& c : cases) {
    auto plan = Supertonic3LatentPlan::make({c.predicted}, c.speed, Supertonic3Config::defaults);
    SCOPED_TRACE(testing::Message() << c.predicted << " at " << c.speed);
    ASSERT_EQ(plan.durations.size(), 1u);
    EXPECT_FLOAT_EQ(plan.durations[0], c.seconds);
    EXPECT_EQ(plan.wavLength, c.wavLength);
    EXPECT_EQ(plan.latentLength, c.frames);
    EXPECT_EQ(plan.frameCounts, std::vector<std::int64_t>{c.frames});
    EXPECT_EQ(plan.chunkSize, 3072);
    EXPECT_EQ(plan.channels, 144);
    ASSERT_EQ(plan.masks.size(), 1u);
    EXPECT_EQ(plan.masks[0], std::vector<float>(static_cast<std::size_t>(c.frames), 1.0f));
  }
  // The shorter item of a batch is masked after its own frames.
  auto batch = Supertonic3LatentPlan::make({2.0f, 0.5f}, 1.0f, Supertonic3Config::defaults);
  EXPECT_EQ(batch.latentLength, 29);
  // 0.5 s is 22050 samples, or 7.2 frames of 3072, rounded up to 8; the last unmasked index is
  // therefore 7.
  EXPECT_EQ(batch.frameCounts, (std::vector<std::int64_t>{29, 8}));
  EXPECT_EQ(batch.masks[1][7], 1.0f);
  EXPECT_EQ(batch.masks[1][8], 0.0f);
  // Another geometry from tts.json.
  auto other = Supertonic3LatentPlan::make({1.0f}, 1.0f, {{24000, 256}, {4, 32}});
  EXPECT_EQ(other.latentLength, (24000 + 1023) / 1024);
  EXPECT_EQ(other.channels, 128);
  EXPECT_EQ(Supertonic3LatentPlan::make({}, 1.0f, Supertonic3Config::defaults).latentLength, 0);
}

TEST(Supertonic3LatentPlanTest, DurationsThatCannotBecomeSampleCountsAreRefused) {
  struct Case {
    float predicted;
    float speed;
  };
  // 50000 s at 44100 Hz is 2,205,000,000 samples, above the signed 32-bit limit of 2,147,483,647,
  // and 3000 s at speed 0.05 is 60000 s. 1e38 divided by 0.05 exceeds the float range and turns
  // infinite. Negative infinity is refused although a finite negative duration, -4 above, is
  // raised to 0.05.
  for (const Case& c : {Case{inf, 1.0f}, Case{-inf, 1.0f}, Case{nan, 1.0f}, Case{1e30f, 1.0f},
                        Case{1e38f, 0.01f}, Case{50000.0f, 1.0f}, Case{3000.0f, 0.05f}}) {
    try {
      // The bad value comes second, after a valid one, so a check of the first item alone would
      // not be enough.
      Supertonic3LatentPlan::make({1.0f, c.predicted}, c.speed, Supertonic3Config::defaults);
      ADD_FAILURE() << c.predicted << " at " << c.speed << " accepted";
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.errorCase(), Supertonic3Error::Kind::inferenceFailed);
      EXPECT_EQ(error.stage(), "duration_predictor");
    }
  }
  // Ten minutes of speech is long but still a sample count.
  EXPECT_EQ(Supertonic3LatentPlan::make({600.0f}, 1.0f, Supertonic3Config::defaults).wavLength,
            26460000);
}

TEST(Supertonic3LatentPlanTest, TrimsToTheFirstDuration) {
  struct Case {
    std::int64_t count;
    float duration;
    std::int64_t kept;
  };
  // The kept length is the smaller of the count and duration times rate, 2 s giving 88200. Where
  // that product comes to no whole sample (0.00001 s is 0.44) or is infinite, nothing is cut.
  for (const Case& c :
       {Case{100000, 2.0f, 88200}, Case{50000, 2.0f, 50000}, Case{1000, 0.00001f, 1000},
        Case{1000, 0.0f, 1000}, Case{0, 2.0f, 0}, Case{1000, inf, 1000}}) {
    EXPECT_EQ(Supertonic3LatentPlan::trimmedLength(c.count, c.duration, 44100), c.kept)
        << c.count << " " << c.duration;
  }
}

TEST(Supertonic3MultiArrayTest, BuildsChecksAndExtracts) {
  auto floats = Supertonic3MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {1, 2, 3});
  EXPECT_EQ(floats->dataType(), coreml::MLMultiArrayDataType::float32);
  EXPECT_EQ(floats->shape(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(*floats), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  auto ints = Supertonic3MultiArray::makeInt32({7, -8}, {1, 2});
  EXPECT_EQ(ints->dataType(), coreml::MLMultiArrayDataType::int32);
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(*ints), (std::vector<float>{7, -8}));

  auto half = coreml::MLMultiArray::make({3}, coreml::MLMultiArrayDataType::float16);
  auto* bits = static_cast<std::uint16_t*>(half->dataPointer());
  // The buffer is filled with raw 16-bit patterns, so the expected floats show that extraction
  // decodes halves.
  for (int i = 0; i < 3; ++i) bits[i] = coreml::floatToHalf(0.5f * static_cast<float>(i));
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(*half), (std::vector<float>{0, 0.5f, 1}));
  auto doubles = coreml::MLMultiArray::make({2}, coreml::MLMultiArrayDataType::float64);
  doubles->setNumber(1, 2.25);
  // Element 1 is the one that was given a value, so it alone is compared.
  EXPECT_EQ(Supertonic3MultiArray::extractFloats(*doubles)[1], 2.25f);

  struct Case {
    std::size_t count;
    std::vector<std::int64_t> shape;
    const char* description;
  };
  // An empty shape has the empty product 1. A negative dimension is reported as -1 rather than as
  // the product -2, and not even 0 values match it.
  for (const Case& c :
       {Case{5,
             {1, 2, 3},
             "Supertonic3 makeFloat32 tensor shape mismatch: expected 6 (shape "
             "[1, 2, 3]), got 5"},
        Case{2, {}, "Supertonic3 makeFloat32 tensor shape mismatch: expected 1 (shape []), got 2"},
        Case{0,
             {2, -1},
             "Supertonic3 makeFloat32 tensor shape mismatch: expected -1 (shape "
             "[2, -1]), got 0"}}) {
    try {
      Supertonic3MultiArray::makeFloat32(std::vector<float>(c.count), c.shape);
      ADD_FAILURE() << c.description;
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
  EXPECT_THROW(Supertonic3MultiArray::makeInt32({1, 2, 3}, {2}), Supertonic3Error);
}

}  // namespace
}  // namespace drovan
