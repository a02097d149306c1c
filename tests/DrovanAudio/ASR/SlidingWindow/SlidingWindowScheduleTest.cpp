/*
 * Checks how a stream of samples is cut into overlapping windows whose centres join up without
 * gaps. The samples are numbered by position, so a window's contents can be compared with the
 * range it claims. Audio is appended first, full windows are then taken with takeStreamingWindow()
 * until there are none, and takeFlushWindow() delivers the rest at the end of the stream. Fixed
 * cases pin down the default sizes, and random ones test the same rules on many geometries.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ASR/SlidingWindow/SlidingWindowAsrError.h"
#include "ASR/SlidingWindow/SlidingWindowSchedule.h"

namespace drovan {
namespace {

using Window = SlidingWindowSchedule::Window;

// Samples whose value is their position, so a window's contents show where they came from.
void appendPositions(SlidingWindowSchedule& schedule, std::int64_t count) {
  // Numbering continues from what the schedule has already received. The values stay exact as
  // floats because whole numbers up to 16777216 are, and the longest stream here has 1200000
  // samples.
  std::vector<float> samples(static_cast<std::size_t>(count));
  const std::int64_t first = schedule.receivedSamples();
  for (std::int64_t i = 0; i < count; ++i) samples[i] = static_cast<float>(first + i);
  schedule.append(samples);
}

// Looks at the first and last sample only. The upper bound is exclusive, so the last value is one
// less.
void expectPositions(const Window& window) {
  ASSERT_FALSE(window.samples.empty());
  EXPECT_EQ(window.samples.front(), static_cast<float>(window.startSample));
  EXPECT_EQ(window.samples.back(), static_cast<float>(window.range().upperBound - 1));
}

TEST(SlidingWindowScheduleTest, DefaultGeometry) {
  SlidingWindowSchedule schedule(SlidingWindowAsrConfig::defaultConfig());
  appendPositions(schedule, 206400);  // 12.9 s
  EXPECT_FALSE(schedule.takeStreamingWindow());
  // The first window has no left context and needs the 11 s centre plus 2 s on the right: 176000 +
  // 32000 = 208000 samples.
  appendPositions(schedule, 1600);  // 13 s
  const auto first = schedule.takeStreamingWindow();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->range(), (SampleRange{0, 208000}));
  EXPECT_EQ(first->center, (SampleRange{0, 176000}));
  EXPECT_FALSE(first->isLastChunk);
  expectPositions(*first);
  EXPECT_FALSE(schedule.takeStreamingWindow());

  appendPositions(schedule, 384000 - 208000);
  const auto second = schedule.takeStreamingWindow();
  ASSERT_TRUE(second);
  // The second centre runs from 176000 to 352000, and 32000 samples of context on each side give
  // 144000 to 384000.
  EXPECT_EQ(second->range(), (SampleRange{144000, 384000}));
  // Whole-number division: 144000 / 1280 is 112.5, so the start falls in the middle of a step and
  // is rounded down.
  EXPECT_EQ(second->startSample / 1280, 112);
  EXPECT_EQ(second->center, (SampleRange{176000, 352000}));
  expectPositions(*second);
  EXPECT_EQ(schedule.bufferStartIndex(), 144000);
}

TEST(SlidingWindowScheduleTest, FlushReachesBackForTheLastPiece) {
  SlidingWindowSchedule schedule(SlidingWindowAsrConfig::defaultConfig());
  appendPositions(schedule, 300000);
  ASSERT_TRUE(schedule.takeStreamingWindow());
  EXPECT_FALSE(schedule.takeStreamingWindow());
  const auto last = schedule.takeFlushWindow();
  ASSERT_TRUE(last);
  // The flush window is as long as the first one, 208000 samples, counted back from the end at
  // 300000. Its centre still begins at 176000, where the previous one stopped, so the extra audio
  // is only context.
  EXPECT_EQ(last->range(), (SampleRange{92000, 300000}));
  EXPECT_EQ(last->center, (SampleRange{176000, 300000}));
  EXPECT_TRUE(last->isLastChunk);
  expectPositions(*last);
  EXPECT_FALSE(schedule.takeFlushWindow());

  // A short stream is one flushed window from 0; no audio, no window.
  SlidingWindowSchedule shortStream(SlidingWindowAsrConfig::defaultConfig());
  EXPECT_FALSE(shortStream.takeFlushWindow());
  appendPositions(shortStream, 5000);
  const auto only = shortStream.takeFlushWindow();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->range(), (SampleRange{0, 5000}));
  EXPECT_TRUE(only->isLastChunk);
  shortStream.reset();
  EXPECT_EQ(shortStream.receivedSamples(), 0);
  // Exactly enough for a first window, which shows that reset() returned the schedule to position
  // 0.
  appendPositions(shortStream, 208000);
  ASSERT_TRUE(shortStream.takeStreamingWindow());
}

TEST(SlidingWindowScheduleTest, RefusesConfigurationsThatCannotAdvance) {
  // At 16 kHz, 0.00001 s is 0.16 of a sample, so it is positive yet gives no whole sample to
  // advance by. The 20 s chunk is refused for the opposite reason, its length.
  for (double chunk : {0.0, 0.00001, -1.0, 20.0}) {
    auto config = SlidingWindowAsrConfig::defaultConfig();
    config.chunkSeconds = chunk;
    EXPECT_THROW(SlidingWindowSchedule{config}, SlidingWindowAsrError) << chunk;
  }
}

// Random geometries and buffer sizes: the centres tile the stream exactly once, every window
// holds the right samples and fits the encoder, and the buffer stays bounded.
TEST(SlidingWindowScheduleTest, CentresTileEveryStream) {
  // The fixed seed repeats the same sequence of random numbers on each run, so a failing round can
  // be reproduced.
  std::mt19937 random(29);
  auto pick = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  for (int round = 0; round < 60; ++round) {
    SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig();
    // Sixteenths of a second are 1000 samples each, so the lengths convert without rounding. The
    // longest geometry is 11 + 2 + 2 = 15 s, or 240000 samples.
    config.chunkSeconds = static_cast<double>(pick(1, 11 * 16)) / 16.0;
    config.leftContextSeconds = static_cast<double>(pick(0, 2 * 16)) / 16.0;
    config.rightContextSeconds = static_cast<double>(pick(0, 2 * 16)) / 16.0;
    SlidingWindowSchedule schedule(config);
    const std::int64_t total = pick(0, 1200000);
    // Leaves room for one window, one chunk and the largest single append of 48000 samples. A
    // schedule that never dropped old audio would exceed it on long streams.
    const std::int64_t bound = config.windowSamples() + config.chunkSamples() + 48000;
    std::int64_t covered = 0;
    auto check = [&](const Window& window) {
      expectPositions(window);
      // A centre has to start exactly where the one before it ended, so both a gap and an overlap
      // fail here.
      EXPECT_EQ(window.center.lowerBound, covered);
      EXPECT_GE(window.center.lowerBound, window.startSample);
      EXPECT_LE(window.center.upperBound, window.range().upperBound);
      EXPECT_LE(static_cast<std::int64_t>(window.samples.size()), config.windowSamples());
      covered = window.center.upperBound;
    };
    while (schedule.receivedSamples() < total) {
      appendPositions(schedule,
                      std::min<std::int64_t>(pick(1, 48000), total - schedule.receivedSamples()));
      while (auto window = schedule.takeStreamingWindow()) check(*window);
      ASSERT_LE(static_cast<std::int64_t>(schedule.bufferedSamples()), bound);
    }
    int lastChunks = 0;
    // The flush may take several windows, and only one of them may be marked as the last. A stream
    // with no samples gives none at all, so the expected count is 0.
    while (auto window = schedule.takeFlushWindow()) {
      check(*window);
      lastChunks += window->isLastChunk ? 1 : 0;
    }
    EXPECT_EQ(covered, total);
    EXPECT_EQ(lastChunks, total > 0 ? 1 : 0);
  }
}

}  // namespace
}  // namespace drovan
