/*
 * Checks that KokoroAneV3NativeSource turns F0 values into a waveform, 300 samples per value, and
 * a waveform into 22 rows of spectral features. Each test draws random parameters from the
 * fixture's seeded generator, writes them as JSON to a temporary folder and loads them back, so
 * decoding and size checks run before the arithmetic. The early tests pin limits, shapes and error
 * texts that hold whatever the random weights are. The last one hands the same JSON to a Python
 * script and compares both outputs within tolerances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>

#include "TTS/Kokoro/KokoroAneV3Error.h"
#include "TTS/Kokoro/KokoroAneV3NativeSource.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace native_source_test {
namespace {

using Source = KokoroAneV3NativeSource;
using foundation::FileManager;

nlohmann::json randomParameters(std::mt19937& random) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  auto values = [&](int count) {
    std::vector<float> v(count);
    for (auto& x : v) x = unit(random);
    return v;
  };
  // Elements of a braced list are evaluated left to right, so the draws from the generator come in
  // a fixed order: 9 weights, then the real basis, then the imaginary one.
  return {{"linear_weights", values(9)},
          {"linear_bias", 0.125f},
          {"real_basis", values(220)},
          {"imag_basis", values(220)},
          {"comment", "other members are ignored"}};
}

// A KokoroAneV3Error of another kind records a failure but still yields its text. Other exception
// types pass through and fail the test, and "no error" matches none of the expected messages.
std::string invalidInputOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const KokoroAneV3Error& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneV3Error::Kind::invalidInput);
    return error.description();
  }
  return "no error";
}

class KokoroAneV3NativeSourceTest : public ::testing::Test {
 protected:
  Source load(const nlohmann::json& parameters) {
    const auto file = dir_.path() / "native-source.json";
    // The JSON library widens float to double and prints enough digits to read it back exactly,
    // which is why 0.125f can be compared with EXPECT_EQ after the round trip.
    FileManager::writeFile(file, parameters.dump());
    return Source::load(file);
  }
  std::mt19937 random_{7};
  foundation::TemporaryDirectory dir_;
};

TEST_F(KokoroAneV3NativeSourceTest, ParametersFileIsChecked) {
  auto parameters = randomParameters(random_);
  const auto source = load(parameters);
  EXPECT_EQ(source.parameters.linearWeights.size(), 9u);
  EXPECT_EQ(source.parameters.linearBias, 0.125f);

  // One value too few and one too many: 8 weights, then 221 basis values. Both decode as JSON, so
  // the refusal comes from the size check and not from the decoder.
  auto fewer = parameters;
  fewer["linear_weights"].erase(0);
  auto more = parameters;
  more["real_basis"].push_back(0.5);
  for (const auto& bad : {fewer, more}) {
    EXPECT_EQ(invalidInputOf([&] { load(bad); }), "Invalid native source parameters");
  }
  auto missing = parameters;
  missing.erase("linear_bias");
  EXPECT_THROW(load(missing), foundation::JsonError);  // the decoder's own error
  EXPECT_THROW(Source::load(dir_.path() / "absent.json"), platform::Error);
}

TEST_F(KokoroAneV3NativeSourceTest, HarmonicSourceEdges) {
  const auto source = load(randomParameters(random_));
  const auto& p = source.parameters;

  // One value: every sample uses the same phase.
  const auto one = source.harmonicSource({220.0f});
  ASSERT_EQ(one.size(), 300u);
  for (float s : one) EXPECT_EQ(s, one[0]);

  // Interpolation starts at sample 150 and ends 150 samples before the end.
  const auto three = source.harmonicSource({100.0f, 250.0f, 400.0f});
  // Three values give 900 samples, with value u centred on the boundary before sample 300u + 150.
  // Samples 0 to 149 hold the first value and 750 to 899 the last, with no extrapolation.
  for (int m = 1; m < 150; ++m) EXPECT_EQ(three[m], three[0]) << m;
  EXPECT_NE(three[150], three[0]);
  for (int m = 750; m < 900; ++m) EXPECT_EQ(three[m], three[899]) << m;

  // At or below 10 Hz nothing but the constant noise term contributes.
  float expected = p.linearBias;
  for (float w : p.linearWeights) expected += w * 0.00033333335f;
  for (float s : source.harmonicSource({0.0f, -50.0f, 10.0f})) {
    EXPECT_NEAR(s, std::tanh(expected), 1e-6f);
  }
  // The threshold is strict: 10 Hz itself counts as silent, while the next case just above it
  // already adds the sine terms.
  EXPECT_NE(source.harmonicSource({10.0001f})[0], source.harmonicSource({10.0f})[0]);

  EXPECT_EQ(source.harmonicSource(std::vector<float>(4000, 180.0f)).size(), 1200000u);
  const std::vector<std::vector<float>> refused = {
      {},
      std::vector<float>(4001, 180.0f),
      {100.0f, std::numeric_limits<float>::quiet_NaN()},
      {std::numeric_limits<float>::infinity()}};
  for (const auto& f0 : refused) {
    EXPECT_EQ(invalidInputOf([&] { source.harmonicSource(f0); }),
              "Expected 1...4000 finite F0 frames");
  }
}

TEST_F(KokoroAneV3NativeSourceTest, HarmonicFeaturesShapeAndEdgeBins) {
  const auto source = load(randomParameters(random_));
  // The frame count is n / 5 + 1 in whole numbers: 1 to 4 samples give one frame of 22 values, 5
  // samples give two, and the 1800 below give 361.
  for (std::size_t n = 1; n <= 4; ++n) {
    EXPECT_EQ(source.harmonicFeatures(std::vector<float>(n, 0.3f)).size(), 22u) << n;
  }
  EXPECT_EQ(source.harmonicFeatures(std::vector<float>(5, 0.3f)).size(), 44u);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> wave(600 * 3);
  for (auto& x : wave) x = unit(random_);
  const auto features = source.harmonicFeatures(wave);
  const std::size_t frames = 120 * 3 + 1;
  ASSERT_EQ(features.size(), 22 * frames);
  // Rows 0 to 10 hold magnitudes and rows 11 to 21 phases. For the first and last bin the phase
  // must be exactly 0 or pi although imag_basis is random, so an imaginary part there must not
  // reach the result.
  for (int bin : {0, 10}) {
    for (std::size_t t = 0; t < frames; ++t) {
      const float phase = features[(11 + bin) * frames + t];
      EXPECT_TRUE(phase == 0.0f || phase == std::numbers::pi_v<float>) << phase;
    }
  }
  for (const auto& bad : {std::vector<float>{}, std::vector<float>{0.1f, std::nanf("")}}) {
    EXPECT_EQ(invalidInputOf([&] { source.harmonicFeatures(bad); }),
              "Expected finite nonempty waveform");
  }
}

// Golden vectors from the float32 numpy reference (sines of large phases may differ in the
// last bits, and the product sums in another order).
TEST_F(KokoroAneV3NativeSourceTest, MatchesTheNumpyReference) {
  auto parameters = randomParameters(random_);
  std::uniform_real_distribution<float> pitch(60.0f, 420.0f);
  std::vector<float> f0(120);
  // Frames 5, 22, 39 and so on up to 107 are set to 0 Hz, so the comparison also covers the
  // interpolated steps between voiced and silent frames.
  for (std::size_t u = 0; u < f0.size(); ++u) f0[u] = u % 17 == 5 ? 0.0f : pitch(random_);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> wave(3001);
  for (auto& x : wave) x = unit(random_);
  parameters["f0"] = f0;
  parameters["waveform"] = wave;
  const auto source = load(parameters);

  const auto input = dir_.path() / "input.json";
  FileManager::writeFile(input, parameters.dump());
  const auto sourceFile = dir_.path() / "source.f32";
  const auto featuresFile = dir_.path() / "features.f32";
  const std::string command = "/usr/bin/python3 '" + std::string(DROVAN_SOURCE_DIR) +
                              "/tests/fixtures/tts/native_source_reference.py' '" + input.string() +
                              "' '" + sourceFile.string() + "' '" + featuresFile.string() + "'";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "python3 with numpy is not available";
  auto floats = [](const std::filesystem::path& file) {
    const auto bytes = FileManager::readFile(file);
    // The files hold bare 4-byte floats in the host's byte order, with no header, so the length
    // alone gives the count.
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
  };

  const auto expectedSource = floats(sourceFile);
  const auto actualSource = source.harmonicSource(f0);
  ASSERT_EQ(actualSource.size(), expectedSource.size());
  for (std::size_t m = 0; m < actualSource.size(); ++m) {
    ASSERT_NEAR(actualSource[m], expectedSource[m], 2e-5f) << m;
  }

  const auto expectedFeatures = floats(featuresFile);
  const auto actualFeatures = source.harmonicFeatures(wave);
  ASSERT_EQ(actualFeatures.size(), expectedFeatures.size());
  const std::size_t frames = actualFeatures.size() / 22;
  for (std::size_t b = 0; b < 11; ++b) {
    for (std::size_t t = 0; t < frames; ++t) {
      const float magnitude = expectedFeatures[b * frames + t];
      ASSERT_NEAR(actualFeatures[b * frames + t], magnitude, 1e-4f * (1 + magnitude)) << b << t;
      // Near zero magnitude a tiny rounding difference can swing the angle widely, so the phase is
      // compared only from 0.01 upwards.
      if (magnitude < 1e-2f) continue;
      // Angles next to +pi and -pi are neighbours. For 3.1415 against -3.1415 the plain difference
      // is 6.283, while the remainder by 2 pi is about -0.0002.
      const float difference = std::remainder(
          actualFeatures[(11 + b) * frames + t] - expectedFeatures[(11 + b) * frames + t],
          2 * std::numbers::pi_v<float>);
      ASSERT_NEAR(difference, 0.0f, 1e-3f) << b << " " << t;
    }
  }
}

}  // namespace
}  // namespace native_source_test
}  // namespace drovan
