#include <gtest/gtest.h>

#include "ASR/Paraformer/ParaformerTimestamps.h"

using drovan::ParaformerTimestamps;
using drovan::TimestampedSegment;

namespace {

void expectSegments(const std::vector<TimestampedSegment>& got,
                    const std::vector<TimestampedSegment>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].text) << i;
    EXPECT_NEAR(got[i].startTime, want[i].startTime, 1e-9) << i;
    EXPECT_NEAR(got[i].endTime, want[i].endTime, 1e-9) << i;
  }
}

std::vector<float> audioWithVoicedFrames(std::size_t frames, const std::vector<int>& voiced) {
  std::vector<float> audio(frames * 160, 0.0f);
  for (int f : voiced) std::fill_n(audio.begin() + f * 160, 160, 0.5f);
  return audio;
}

}  // namespace

TEST(ParaformerTimestampsTest, SilentAudioTakesTheFallbackSpans) {
  auto segments = ParaformerTimestamps::align({"a", "b", "c", "d", "e"}, {0.5f, 0.5f, 0.5f, 0.5f},
                                              std::vector<float>(16000, 0.0f));
  expectSegments(
      segments,
      {{0.0, 0.1, "a"}, {0.1, 0.2, "b"}, {0.2, 0.3, "c"}, {0.3, 0.4, "d"}, {0.4, 0.8, "e"}});
  EXPECT_EQ(ParaformerTimestamps::firePositions(std::vector<float>(12, 0.5f)),
            (std::vector<int>{1, 3, 5, 7, 9, 11}));
}

TEST(ParaformerTimestampsTest, RescaledWeightsTimeOnlyWhatFired) {
  // Six fires against a target of four: the weights are scaled by 4/6.45 and fired again.
  auto segments = ParaformerTimestamps::align({"a", "b", "c"}, {0.5f, 0.5f, 0.5f, 0.5f},
                                              std::vector<float>(16000, 0.0f));
  std::vector<float> scaled(12, 0.5f * 4 / 6.45f);
  scaled.push_back(0.45f * 4 / 6.45f);
  const auto fires = ParaformerTimestamps::firePositions(scaled);
  ASSERT_GE(fires.size(), 2u);
  EXPECT_EQ(segments.size(), std::min<std::size_t>(fires.size() - 1, 3));
  // One fire even after rescaling (all weight in the tail): no times although a piece was decoded.
  EXPECT_TRUE(ParaformerTimestamps::align({"a"}, {0.0f}, std::vector<float>(1600, 0.0f)).empty());
  EXPECT_TRUE(
      ParaformerTimestamps::align({}, {0.5f, 0.5f}, std::vector<float>(1600, 0.0f)).empty());
}

TEST(ParaformerTimestampsTest, VoicedRunsGiveTheSpan) {
  // Weights 0.4, 0.4 fire twice (upsampled positions 2 and 4): one token at 0.04 s, the last,
  // so its estimate is 0.6 s and the search reaches the end of the one-second audio.
  const std::vector<float> alphas{0.4f, 0.4f};
  struct Case {
    float level;
    std::vector<int> voiced;
    double start, end;
  };
  // At level 0.0002 against the 0.0001 floor, smoothing keeps exactly the voiced frames of a
  // run of three or more, and a run of two stays two long.
  const Case cases[] = {
      {0.5f, {20, 21, 22, 23, 24}, 0.19, 0.25},      // smoothing widens a loud run
      {0.0002f, {30, 31}, 0.0, 0.6000000238418579},  // two frames: ignored, fallback span
      {0.0002f, {30, 31, 32}, 0.30, 0.32},           // three frames count
      {0.0002f, {2, 3, 4, 40, 41, 42}, 0.02, 0.04},  // the run nearest the fire time wins
  };
  for (const auto& c : cases) {
    std::vector<float> audio(100 * 160, 0.0f);
    for (int f : c.voiced) std::fill_n(audio.begin() + f * 160, 160, c.level);
    auto segments = ParaformerTimestamps::align({"x"}, alphas, audio);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_NEAR(segments[0].startTime, c.start, 1e-9) << c.voiced.front();
    EXPECT_NEAR(segments[0].endTime, c.end, 1e-9) << c.voiced.front();
  }
}

TEST(ParaformerTimestampsTest, SubwordsMerge) {
  expectSegments(ParaformerTimestamps::mergeSubwords(
                     {{"hel@@", 0.0, 0.1}, {"lo", 0.1, 0.2}, {"\u2581world", 0.2, 0.3}}),
                 {{0.0, 0.2, "hello"}, {0.2, 0.3, "world"}});
  expectSegments(ParaformerTimestamps::mergeSubwords({{"x", 0, 0.1}, {"ab@@", 0.1, 0.2}}),
                 {{0, 0.1, "x"}, {0.1, 0.2, "ab"}});
  expectSegments(
      ParaformerTimestamps::mergeSubwords(
          {{"\u2581", 0, 0.1}, {"a@@", 0.1, 0.2}, {"\u2581b@@", 0.2, 0.3}, {"c", 0.3, 0.4}}),
      {{0.1, 0.4, "abc"}});
}

TEST(ParaformerTimestampsTest, EnvelopeAndPercentile) {
  EXPECT_TRUE(ParaformerTimestamps::energyEnvelope(std::vector<float>(160, 1.0f)).empty());
  // 161 samples: one whole frame, a partial one dropped; three frames are not smoothed.
  EXPECT_EQ(ParaformerTimestamps::energyEnvelope(std::vector<float>(161, 0.5f)),
            std::vector<float>{0.5f});
  auto smoothed = ParaformerTimestamps::energyEnvelope(audioWithVoicedFrames(4, {1}));
  ASSERT_EQ(smoothed.size(), 4u);
  EXPECT_FLOAT_EQ(smoothed[0], 0.25f);
  EXPECT_FLOAT_EQ(smoothed[1], 0.5f / 3);
  EXPECT_FLOAT_EQ(smoothed[3], 0.0f);
  EXPECT_EQ(ParaformerTimestamps::percentile({}, 0.5f), 0.0f);
  EXPECT_EQ(ParaformerTimestamps::percentile({4, 1, 3, 2}, 0.5f), 2.0f);
  EXPECT_EQ(ParaformerTimestamps::percentile({4, 1, 3, 2}, 0.1f), 1.0f);
}
