/*
 * Pins down the pure helper code around the StyleTTS2 models: error texts, seeded noise, the sigma
 * schedule, duration rounding, alignment and blending, and conversion to and from MLMultiArray. No
 * model is run here. Most expected values are small enough to work out by hand, while the noise is
 * compared with numbers printed by a Python script. Bad input has to surface as a StyleTTS2Error
 * of a particular kind, so those cases check the kind or the full message and not merely that
 * something was thrown.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TTS/StyleTTS2/StyleTTS2Constants.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"
#include "TTS/StyleTTS2/StyleTTS2Glue.h"
#include "accelerate/Half.h"
#include "coreml/MLMultiArray.h"
#include "process/Subprocess.h"

namespace drovan {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

TEST(StyleTTS2ErrorTest, DescriptionsOfEveryCase) {
  const struct {
    StyleTTS2Error error;
    StyleTTS2Error::Kind kind;
    const char* text;
  } cases[] = {
      {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"),
       StyleTTS2Error::Kind::modelFileNotFound,
       "StyleTTS2 model file not found: bert_fp16.mlmodelc"},
      {StyleTTS2Error::corruptedModel("a.mlmodelc", "bad spec"),
       StyleTTS2Error::Kind::corruptedModel,
       "StyleTTS2 model appears corrupted: a.mlmodelc (bad spec)"},
      {StyleTTS2Error::downloadFailed("timed out"), StyleTTS2Error::Kind::downloadFailed,
       "StyleTTS2 download failed: timed out"},
      {StyleTTS2Error::unsupportedReferenceAudio("x.wav"),
       StyleTTS2Error::Kind::unsupportedReferenceAudio,
       "StyleTTS2 reference audio could not be loaded: x.wav"},
      {StyleTTS2Error::textTooLong(300, 256), StyleTTS2Error::Kind::textTooLong,
       "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
      {StyleTTS2Error::noBucketAvailable(300), StyleTTS2Error::Kind::noBucketAvailable,
       "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256)."},
      {StyleTTS2Error::phonemizationFailed("empty"), StyleTTS2Error::Kind::phonemizationFailed,
       "StyleTTS2 phonemization failed: empty"},
      {StyleTTS2Error::inferenceFailed("decoder_pre", "no output"),
       StyleTTS2Error::Kind::inferenceFailed, "StyleTTS2 decoder_pre inference failed: no output"},
      {StyleTTS2Error::invalidTensorShape("prosody", "[1, 512, 10]", "[1, 512, 9]"),
       StyleTTS2Error::Kind::invalidTensorShape,
       "StyleTTS2 prosody tensor shape mismatch: expected [1, 512, 10], got [1, 512, 9]"},
      {StyleTTS2Error::notInitialized(), StyleTTS2Error::Kind::notInitialized,
       "StyleTTS2 manager has not been initialized. Call initialize() first."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_EQ(c.error.errorCase(), c.kind) << c.text;
  }
  // One pad token joins the symbols, so 255 characters make 256 tokens, which just fills the
  // largest bucket.
  EXPECT_EQ(StyleTTS2Constants::maxPhonemeChunkChars, 255);
}

// Runs the script with the seed and count as decimal arguments and parses the whitespace-separated
// numbers it prints. The exit status is checked with EXPECT because ASSERT needs a void function;
// a failed run yields a short vector, which the caller's size check stops.
std::vector<float> referenceNoise(std::uint64_t seed, int count) {
  const auto result = testsupport::run(
      {"/usr/bin/python3",
       std::string(DROVAN_SOURCE_DIR) + "/tests/fixtures/tts/styletts2_noise_reference.py",
       std::to_string(seed), std::to_string(count)});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::vector<float> values;
  std::istringstream lines(result.out);
  double value = 0;
  while (lines >> value) values.push_back(static_cast<float>(value));
  return values;
}

TEST(StyleTTS2NoiseSourceTest, MatchesAnIndependentGeneratorAndReplacesSeedZero) {
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{42},
                                   std::numeric_limits<std::uint64_t>::max()}) {
    const auto expected = referenceNoise(seed, 64);
    // The loop below indexes both arrays up to this size, so a short reference has to end the test
    // here.
    ASSERT_EQ(expected.size(), 64u);
    StyleTTS2NoiseSource source(seed);
    const auto actual = source.nextGaussianArray(64);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The tolerance is absolute near zero and relative for larger values: an expected 2.0 may
      // differ by 3e-6.
      ASSERT_NEAR(actual[i], expected[i], 1e-6f * (1.0f + std::fabs(expected[i])))
          << "seed " << seed << " value " << i;
    }
  }
  // Seed 0 must behave exactly like this constant, so both sources give the same sequence.
  StyleTTS2NoiseSource zero(0), replaced(0xDEADBEEFCAFEBABEull);
  EXPECT_EQ(zero.nextGaussianArray(8), replaced.nextGaussianArray(8));
  // Relies on exactly eight values having been drawn from zero so far; another draw above this
  // line would move the state. The sum wraps modulo 2^64, as unsigned arithmetic does.
  EXPECT_EQ(zero.state, 0xDEADBEEFCAFEBABEull + 8 * 0x3C6EF372FE94F82Aull);
  EXPECT_TRUE(zero.nextGaussianArray(0).empty());
  EXPECT_THROW(zero.nextGaussianArray(-1), StyleTTS2Error);
}

// Five steps give six entries, the last an appended 0. The steps are even in the ninth root of
// sigma: the roots of 3.0 and 0.0001 are about 1.1298 and 0.3594, their midpoint 0.7446, and its
// ninth power is the middle entry, 0.07036. A single step leaves no interval to divide, so it is
// refused.
TEST(StyleTTS2DiffusionScheduleTest, KarrasSigmas) {
  const auto sigmas = StyleTTS2DiffusionSchedule::karrasSigmas(5, 0.0001, 3.0, 9.0);
  const double expected[] = {3.0, 0.5579, 0.07036, 0.004758, 0.0001, 0.0};
  ASSERT_EQ(sigmas.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 2e-4);
  EXPECT_EQ(sigmas.back(), 0.0);
  EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(1, 0.0001, 3.0, 9.0), StyleTTS2Error);
}

std::shared_ptr<MLMultiArray> logits(std::vector<std::int64_t> shape, std::vector<float> values) {
  return StyleTTS2MultiArray::makeFloat32(values, shape);
}

// A token's frame count is the sum of the sigmoids of its logits, rounded, and at least 1. The sum
// of 2.5 has to become 3, which rounding half to even would turn into 2.
TEST(StyleTTS2GlueOpsTest, RoundDurations) {
  // Token 0: five zeros sum to exactly 2.5 and round up; token 1: strongly negative gets the
  // one-frame floor; token 2: strongly positive counts each logit as one.
  const auto array =
      logits({1, 3, 5}, {0, 0, 0, 0, 0, -40, -40, -40, -40, -40, 30, 30, 30, 30, 30});
  EXPECT_EQ(StyleTTS2GlueOps::roundDurations(*array), (std::vector<int>{3, 1, 5}));

  // A transposed view [1, 2, 3] over storage laid out [1, 3, 2] is read through its strides.
  std::vector<float> storage = {40, -40, 40, -40, -40, -40};  // [j][i]
  // With strides 6, 1, 2 the logit c of token t lies at t + 2c. Token 0 reads storage 0, 2 and 4
  // (40, 40, -40) and gets 2; token 1 reads 1, 3 and 5, sums to about 0 and is raised to 1.
  MLMultiArray strided(storage.data(), {1, 2, 3}, MLMultiArrayDataType::float32, {6, 1, 2});
  EXPECT_EQ(StyleTTS2GlueOps::roundDurations(strided), (std::vector<int>{2, 1}));

  try {
    StyleTTS2GlueOps::roundDurations(*logits({3, 4}, std::vector<float>(12)));
    FAIL() << "a rank-2 array was accepted";
  } catch (const StyleTTS2Error& error) {
    EXPECT_EQ(error.description(),
              "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [3, 4]");
  }
  // Infinity needs its own check on the logit: its sigmoid is a plain 1, so the sum would still
  // look like a valid count.
  for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
    try {
      StyleTTS2GlueOps::roundDurations(*logits({1, 2, 2}, {0, 0, 1, bad}));
      FAIL() << "a non-finite logit was accepted";
    } catch (const StyleTTS2Error& error) {
      EXPECT_EQ(error.errorCase(), StyleTTS2Error::Kind::inferenceFailed);
    }
  }
}

TEST(StyleTTS2GlueOpsTest, AlignmentExpansionTransposeShiftAndBlend) {
  // Each token is a row and each frame a column, so durations 2, 1, 3 put ones in frames 0-1, 2
  // and 3-5.
  const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix({2, 1, 3});
  EXPECT_EQ(alignment.totalFrames, 6);
  EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 0,  //
                                                  0, 0, 1, 0, 0, 0,  //
                                                  0, 0, 0, 1, 1, 1}));
  // A zero duration is accepted here and keeps its row, filled with zeros, so that later tokens
  // stay on their own rows.
  const auto empty = StyleTTS2GlueOps::buildAlignmentMatrix({0, 2});
  EXPECT_EQ(empty.matrix, (std::vector<float>{0, 0, 1, 1}));

  // Two channels over three tokens expand to each token's frames.
  const auto expanded =
      StyleTTS2GlueOps::matmulAligned({1, 2, 3, 10, 20, 30}, 2, 3, alignment.matrix, 6);
  EXPECT_EQ(expanded, (std::vector<float>{1, 1, 2, 3, 3, 3, 10, 10, 20, 30, 30, 30}));

  // Value [r][c] of the 2 × 3 input moves to index c * 2 + r, so the 4 at [1][0] lands at index 1.
  EXPECT_EQ(StyleTTS2GlueOps::transposeLast2D({1, 2, 3, 4, 5, 6}, 2, 3),
            (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // Every row moves one frame to the right, repeats its first value and drops its last. The second
  // row starts again with its own 4, not with the 3 that precedes it in memory.
  EXPECT_EQ(StyleTTS2GlueOps::hifiganShift({1, 2, 3, 4, 5, 6}, 2, 3),
            (std::vector<float>{1, 1, 2, 4, 4, 5}));
  EXPECT_EQ(StyleTTS2GlueOps::hifiganShift({7}, 1, 1), (std::vector<float>{7}));

  // The two ranges don't overlap, so a value taken from the wrong vector or the wrong half shows
  // up at once.
  std::vector<float> pred(256), ref(256);
  for (int i = 0; i < 256; ++i) {
    pred[i] = static_cast<float>(i);
    ref[i] = static_cast<float>(1000 + i);
  }
  const auto ones = StyleTTS2GlueOps::blendStyle(pred, ref, 1, 1);
  EXPECT_EQ(ones.ref128, std::vector<float>(pred.begin(), pred.begin() + 128));
  EXPECT_EQ(ones.s128, std::vector<float>(pred.begin() + 128, pred.end()));
  const auto zeros = StyleTTS2GlueOps::blendStyle(pred, ref, 0, 0);
  EXPECT_EQ(zeros.ref128, std::vector<float>(ref.begin(), ref.begin() + 128));
  EXPECT_EQ(zeros.s128, std::vector<float>(ref.begin() + 128, ref.end()));
  const auto mixed = StyleTTS2GlueOps::blendStyle(pred, ref, 0.3f, 0.7f);
  // The first weight is the share of pred in the first half: 1.5 + 703.5 = 705. The second weight
  // does the same for the upper half, where index 5 is element 133: 93.1 + 339.9 = 433.
  EXPECT_FLOAT_EQ(mixed.ref128[5], 0.3f * 5 + 0.7f * 1005);
  EXPECT_FLOAT_EQ(mixed.s128[5], 0.7f * 133 + 0.3f * 1133);
}

TEST(StyleTTS2GlueOpsTest, SizesThatDisagreeAreRefusedBeforeAnyCopy) {
  const std::vector<float> six(6, 1.0f);
  // Some of these pass a plain comparison of products. Sizes -2 and -3 multiply to 6, the length
  // of the input, and 2 × 0 matches an empty input although there is no first frame to repeat.
  const std::vector<std::function<void()>> cases = {
      [&] {
        StyleTTS2GlueOps::buildAlignmentMatrix({1, -1});
      },
      [&] { StyleTTS2GlueOps::matmulAligned(six, 2, 4, six, 2); },
      [&] { StyleTTS2GlueOps::matmulAligned(six, 2, 3, six, 3); },
      [&] { StyleTTS2GlueOps::matmulAligned(six, -2, -3, six, 1); },
      [&] { StyleTTS2GlueOps::transposeLast2D(six, 2, 4); },
      [&] { StyleTTS2GlueOps::hifiganShift(six, 3, 3); },
      [&] { StyleTTS2GlueOps::hifiganShift({}, 2, 0); },
      [&] { StyleTTS2GlueOps::blendStyle(six, std::vector<float>(256), 0.3f, 0.7f); },
      [&] { StyleTTS2GlueOps::blendStyle(std::vector<float>(256), std::vector<float>(257), 0, 0); },
      [&] {
        StyleTTS2MultiArray::makeFloat32(six, {1, 5});
      },
      [&] {
        StyleTTS2MultiArray::makeInt32({1, 2}, {1, 3});
      },
      [&] {
        // 2^62 × 4 is 2^64, beyond the range of int64, so the element count can't be found by
        // multiplying without a check.
        StyleTTS2MultiArray::makeFloat32(six, {std::int64_t{1} << 62, 4});
      },
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    try {
      cases[i]();
      // Unlike FAIL, this doesn't return, so the remaining cases still run.
      ADD_FAILURE() << "case " << i << " was accepted";
    } catch (const StyleTTS2Error& error) {
      EXPECT_EQ(error.errorCase(), StyleTTS2Error::Kind::invalidTensorShape) << i;
    }
  }
}

TEST(StyleTTS2MultiArrayTest, MakeAndExtractEveryElementType) {
  const auto f32 = StyleTTS2MultiArray::makeFloat32({1, -2, 3.5f, 4, 5, 6}, {1, 2, 3});
  EXPECT_EQ(f32->dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(StyleTTS2MultiArray::shape(*f32), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*f32), (std::vector<float>{1, -2, 3.5f, 4, 5, 6}));
  const auto i32 = StyleTTS2MultiArray::makeInt32({7, -8}, {2});
  EXPECT_EQ(i32->dataType(), MLMultiArrayDataType::int32);
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(*i32), (std::vector<float>{7, -8}));

  MLMultiArray f16({2}, MLMultiArrayDataType::float16);
  // Both values are exact in half precision, which allows a comparison without tolerance.
  const float halfValues[] = {1.5f, -2.0f};
  accelerate::convertFloatToHalf(halfValues,
                                 static_cast<accelerate::Float16Bits*>(f16.dataPointer()), 2);
  EXPECT_EQ(StyleTTS2MultiArray::extractFloats(f16), (std::vector<float>{1.5f, -2.0f}));
  // -1e300 is far outside the range of float and has to come out as negative infinity, not as the
  // lowest finite float.
  std::vector<double> doubles = {0.25, -1e300};
  MLMultiArray f64(doubles.data(), {2}, MLMultiArrayDataType::float64, {1});
  const auto narrowed = StyleTTS2MultiArray::extractFloats(f64);
  EXPECT_EQ(narrowed[0], 0.25f);
  EXPECT_TRUE(std::isinf(narrowed[1]) && narrowed[1] < 0);
}

}  // namespace
}  // namespace drovan
