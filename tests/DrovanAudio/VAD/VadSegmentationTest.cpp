/*
 * Tests the step that turns per-chunk probabilities into speech segments, without running a model.
 * Probabilities are written by hand, wrapped as VadResult values and passed to segmentSpeech, and
 * the returned seconds are turned back into sample positions for exact comparison. With the
 * default configuration speech opens at 0.85, a chunk counts as silence below 0.70, and segments
 * are widened by 1600 samples at each side. The last test covers the limits on configuration
 * values and the conversion between seconds and samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "VAD/Silero/VadManager.h"
#include "coreml/MLModel.h"

namespace {

using drovan::VadConfig;
using drovan::VadError;
using drovan::VadManager;
using drovan::VadResult;
using drovan::VadSegmentationConfig;
using drovan::VadState;

// The voice flag uses 0.85, the manager's default threshold, so that flag and probability agree.
std::vector<VadResult> results(const std::vector<float>& probabilities) {
  std::vector<VadResult> out;
  for (float p : probabilities) out.push_back(VadResult{p, p >= 0.85f, 0.0, VadState::initial()});
  return out;
}

// Starts from 0.9, above the speech threshold, and overwrites single chunks. Each index must be
// below chunks, as nothing checks it.
std::vector<float> speechWith(std::size_t chunks, std::vector<std::pair<std::size_t, float>> dips) {
  std::vector<float> p(chunks, 0.9f);
  for (auto [i, v] : dips) p[i] = v;
  return p;
}

using Samples = std::vector<std::pair<std::int64_t, std::int64_t>>;

Samples segment(const std::vector<float>& probabilities, std::int64_t total,
                const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) {
  // No model is needed, because segmentSpeech is given finished results.
  VadManager manager(VadConfig::defaultConfig(), std::shared_ptr<coreml::MLModel>());
  Samples out;
  for (const auto& s : manager.segmentSpeech(results(probabilities), total, config)) {
    // Rounding matters: a sample position divided by 16000 may come back slightly low, and
    // truncation would then lose a sample.
    out.emplace_back(std::llround(s.startTime * 16000), std::llround(s.endTime * 16000));
  }
  return out;
}

TEST(VadSegmentationTest, HysteresisPaddingAndEnds) {
  std::vector<float> oneBurst(10, 0.1f);
  oneBurst[2] = 0.9f;
  std::vector<float> firstChunk{0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    std::int64_t total;
    Samples expected;
  };
  // For the single burst, speech opens at chunk 2, sample 8192, and silence at chunk 3, sample
  // 12288; padding of 1600 gives 6592 and 13888. The two final-chunk cases sit on either side of
  // the minimum speech length, 0.15 s or 2400 samples: 2399 are dropped and 2400 are kept. Padding
  // is limited to the range from 0 to the total.
  const Case cases[] = {
      {"all below", std::vector<float>(8, 0.84f), 8 * 4096, {}},
      {"no results", {}, 4096, {}},
      {"no samples", {0.9f}, 0, {}},
      {"one burst", oneBurst, 10 * 4096, {{6592, 13888}}},
      {"first chunk clamps to 0", firstChunk, 6 * 4096, {{0, 5696}}},
      {"to the end, padding never passes it", {0.1f, 0.9f, 0.9f}, 12000, {{2496, 12000}}},
      {"final-chunk speech too short", {0.1f, 0.1f, 0.9f}, 8192 + 2399, {}},
      {"final-chunk speech long enough", {0.1f, 0.1f, 0.9f}, 8192 + 2400, {{6592, 10592}}},
      {"between thresholds holds speech",
       {0.9f, 0.8f, 0.8f, 0.8f, 0.8f, 0.8f},
       6 * 4096,
       {{0, 24576}}},
      // A silence opened at chunk 1 is not closed by 0.80 chunks: it ends the speech at 4096.
      {"between thresholds keeps silence open",
       {0.9f, 0.1f, 0.8f, 0.8f, 0.1f, 0.1f, 0.1f},
       7 * 4096,
       {{0, 5696}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segment(c.probabilities, c.total), c.expected) << c.name;
  }
  EXPECT_NEAR(VadManager(VadConfig::defaultConfig(), std::shared_ptr<coreml::MLModel>())
                  .segmentSpeech(results(oneBurst), 40960)
                  .at(0)
                  .startTime,
              0.412, 1e-12);
}

TEST(VadSegmentationTest, MaximumSpeechSplits) {
  auto noSplitCandidate = VadSegmentationConfig::defaultConfig();
  noSplitCandidate.useMaxPossibleSilenceAtMaxSpeech = false;
  auto unlimited = VadSegmentationConfig::defaultConfig();
  unlimited.maxSpeechDuration = std::numeric_limits<double>::infinity();
  auto widePadding = VadSegmentationConfig::defaultConfig();
  widePadding.speechPadding = 0.2;
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    VadSegmentationConfig config;
    Samples expected;
  };
  const std::int64_t chunk = 4096;
  // The 14 s maximum is 224000 samples; less one chunk and two paddings of 1600 it leaves 216704.
  // Chunk 53 starts at 217088, the first start past that, so speech is cut there and resumes at
  // chunk 54, sample 221184. Padding gives 218688 and 219584. With 0.2 s padding the 4096-sample
  // gap cannot hold 3200 on both sides, so the segments meet in its middle, at 217088 + 2048 =
  // 219136.
  const Case cases[] = {
      {"no silence: cut past 216704 at chunk 53",
       speechWith(60, {}),
       VadSegmentationConfig::defaultConfig(),
       {{0, 218688}, {219584, 60 * chunk}}},
      {"confident candidate",
       speechWith(56, {{20, 0.2f}}),
       VadSegmentationConfig::defaultConfig(),
       {{0, 83520}, {84416, 56 * chunk}}},
      {"equal confident candidates: earliest",
       speechWith(56, {{10, 0.2f}, {30, 0.2f}}),
       VadSegmentationConfig::defaultConfig(),
       {{0, 10 * chunk + 1600}, {11 * chunk - 1600, 56 * chunk}}},
      {"no confident candidate: longest",
       speechWith(56, {{10, 0.5f}, {11, 0.5f}, {30, 0.5f}}),
       VadSegmentationConfig::defaultConfig(),
       {{0, 10 * chunk + 1600}, {12 * chunk - 1600, 56 * chunk}}},
      {"no confident candidate: most recent",
       speechWith(56, {{10, 0.5f}, {11, 0.5f}, {30, 0.5f}}),
       noSplitCandidate,
       {{0, 30 * chunk + 1600}, {31 * chunk - 1600, 56 * chunk}}},
      {"infinite maximum never splits", speechWith(60, {}), unlimited, {{0, 60 * chunk}}},
      {"narrow gap: segments meet halfway",
       speechWith(60, {}),
       widePadding,
       {{0, 219136}, {219136, 60 * chunk}}},
  };
  // The dips last one or two chunks, at most 8192 samples. That is short of the 12000 samples of
  // silence that end speech, so they matter only as places to split once the maximum is reached.
  for (const auto& c : cases) {
    EXPECT_EQ(segment(c.probabilities, static_cast<std::int64_t>(c.probabilities.size()) * chunk,
                      c.config),
              c.expected)
        << c.name;
  }
}

TEST(VadSegmentationTest, ConfigurationRulesAndSampleArithmetic) {
  VadSegmentationConfig config;
  EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.85f), 0.70f);
  // 0.1 - 0.15 would be negative, so the result is held at 0.01.
  EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.1f), 0.01f);
  config.negativeThreshold = 0.4f;
  EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.85f), 0.4f);
  // With an explicit negative threshold the speech threshold is 0.55 whatever the manager's.
  std::vector<float> p{0.1f, 0.6f, 0.6f, 0.3f, 0.3f, 0.3f, 0.3f};
  // 0.6 never reaches the manager's 0.85 but passes 0.4 + 0.15 = 0.55, so speech runs from chunk 1
  // to the start of chunk 3, each end padded by 1600.
  EXPECT_EQ(segment(p, 7 * 4096, config), (Samples{{4096 - 1600, 3 * 4096 + 1600}}));

  EXPECT_THROW(VadSegmentationConfig(0.15, 0.75, 0.0, 0.1, 0.3f, {}, 0.15f, 0.098, true), VadError);
  EXPECT_THROW(VadSegmentationConfig(0.15, 0.75, 14, 0.1, 1.5f, {}, 0.15f, 0.098, true), VadError);
  EXPECT_THROW(VadSegmentationConfig(NAN, 0.75, 14, 0.1, 0.3f, {}, 0.15f, 0.098, true), VadError);
  EXPECT_THROW(VadSegmentationConfig(0.15, 0.75, 14, 0.1, 0.3f, NAN, 0.15f, 0.098, true), VadError);
  // The accepted extremes: zero for the other durations, infinity for the maximum, and thresholds
  // of exactly 0 and 1.
  EXPECT_NO_THROW(VadSegmentationConfig(0, 0, INFINITY, 0, 0, 1.0f, 0, 0, false));
  // A field changed after construction is checked where the configuration is used.
  VadSegmentationConfig changed;
  changed.maxSpeechDuration = -1;
  EXPECT_THROW(segment(p, 7 * 4096, changed), VadError);
  try {
    changed.validate();
    ADD_FAILURE();
  } catch (const VadError& e) {
    EXPECT_EQ(e.errorCase(), VadError::Case::modelProcessingFailed);
    EXPECT_EQ(e.message(), "VadSegmentationConfig: maxSpeechDuration must be greater than 0");
  }
  EXPECT_EQ(VadSegmentationConfig().description().find('\n'), std::string::npos);
  // The trailing space keeps values such as 140 or 14.5 from matching.
  EXPECT_NE(VadSegmentationConfig().description().find("maxSpeechDuration=14 "), std::string::npos);
  // NaN is listed because it fails every ordered comparison, so a check written as below 0 or
  // above 1 would let it through.
  for (float threshold : {-0.1f, 1.5f, NAN}) {
    EXPECT_THROW(VadManager(VadConfig(threshold, false, coreml::MLComputeUnits::cpuOnly),
                            std::shared_ptr<coreml::MLModel>()),
                 VadError)
        << threshold;
  }
  EXPECT_EQ(VadConfig::defaultConfig().description(),
            "defaultThreshold=0.85 debugMode=off computeUnits=cpuAndNeuralEngine");

  drovan::VadSegment s(1001 / 16000.0, 0.868);
  EXPECT_EQ(s.startSample(16000), 1000);  // through seconds and back: one sample low
  // The count is the difference of the two converted positions, so it always fits the start sample
  // actually used.
  EXPECT_EQ(s.sampleCount(16000), s.endSample(16000) - 1000);
}

}  // namespace
