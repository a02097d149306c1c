/*
 * Tests the events and state of a stream fed chunk by chunk. The fixture holds the current state,
 * and feed sends one constant chunk, stores the returned state and hands back the event, if there
 * is one. The tests check when a start or end is reported, at which sample or second, and that a
 * failed call leaves the caller's state alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "VAD/Silero/VadManager.h"
#include "VadTestModels.h"
#include "coreml/MLModel.h"

namespace {

namespace fs = std::filesystem;
using drovan::VadConfig;
using drovan::VadManager;
using drovan::VadStreamEvent;
using drovan::VadStreamState;

// A stream over the level model: a chunk of constant value p scores p.
class VadStreamingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ =
        fs::temp_directory_path() / ("vad-stream-" + std::to_string(::getpid()) + ".mlmodelc");
    vadtest::writeSilero(folder_);
  }
  static void TearDownTestSuite() { fs::remove_all(folder_); }

  VadManager manager_{VadConfig::defaultConfig(), coreml::MLModel::load(folder_)};
  // GoogleTest builds a new fixture object for each test, so every stream starts from an empty
  // state.
  VadStreamState state_ = VadManager::makeStreamState();

  std::optional<VadStreamEvent> feed(float p, std::size_t n = 4096, bool seconds = false,
                                     int resolution = 1) {
    auto r = manager_.processStreamingChunk(std::vector<float>(n, p), state_,
                                            drovan::VadSegmentationConfig::defaultConfig(), seconds,
                                            resolution);
    // Stored only after the call has returned, so an exception leaves the previous state in place.
    state_ = r.state;
    return r.event;
  }

  static fs::path folder_;
};
fs::path VadStreamingTest::folder_;

TEST_F(VadStreamingTest, StartAndEndEvents) {
  auto start = feed(0.9f);
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->isStart());
  // Padding would put the start at -1600, so it is held at 0.
  EXPECT_EQ(start->sampleIndex, 0);
  EXPECT_FALSE(start->time);
  EXPECT_TRUE(state_.triggered);
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(feed(0.9f));
  EXPECT_EQ(state_.processedSamples, 49152);
  EXPECT_FALSE(feed(0.5f));
  // The silence is marked at the position after the quiet chunk: 49152 + 4096 = 53248.
  EXPECT_EQ(state_.tempEndSample, 53248);
  EXPECT_FALSE(feed(0.80f));  // between the thresholds: the silence stays open and grows
  EXPECT_EQ(state_.tempEndSample, 53248);
  EXPECT_FALSE(feed(0.5f));
  auto end = feed(0.5f);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->isEnd());
  // Silence reaches 65536 - 53248 = 12288 samples, past the 12000 needed. Taking off the chunk
  // length moves the mark back to where the quiet began, 49152, and padding gives 50752.
  EXPECT_EQ(end->sampleIndex, 53248 + 1600 - 4096);
  EXPECT_FALSE(state_.triggered);
  EXPECT_FALSE(state_.tempEndSample);
}

TEST_F(VadStreamingTest, SpeechClosesAnOpenSilenceAndShortChunksCount) {
  feed(0.9f);
  feed(0.1f);
  EXPECT_TRUE(state_.tempEndSample);
  EXPECT_FALSE(feed(0.9f));
  EXPECT_FALSE(state_.tempEndSample);
  EXPECT_TRUE(state_.triggered);
  // 1000-sample chunks: the end event subtracts the chunk's own length.
  feed(0.1f, 1000);
  const auto opened = *state_.tempEndSample;
  std::optional<VadStreamEvent> end;
  // Twelve more chunks reach 12000 samples; the bound of 20 only keeps a missing event from
  // looping forever.
  for (int i = 0; i < 20 && !end; ++i) end = feed(0.1f, 1000);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->sampleIndex, opened + 1600 - 1000);
  EXPECT_GE(state_.processedSamples - opened, 12000);
}

TEST_F(VadStreamingTest, EventTimesInSeconds) {
  for (int i = 0; i < 10; ++i) feed(0.1f);
  auto start = feed(0.9f, 4096, true, 2);
  ASSERT_TRUE(start);
  // The speech chunk starts at 10 * 4096 = 40960; less 1600 of padding that is 39360, or 2.46 s.
  EXPECT_EQ(start->sampleIndex, 39360);
  EXPECT_DOUBLE_EQ(*start->time, 2.46);

  state_ = VadManager::makeStreamState();
  feed(0.1f, 9600);
  start = feed(0.9f, 4096, true, 0);
  ASSERT_TRUE(start);
  // All 9600 samples of the long quiet chunk count towards the position, so the start is 9600 -
  // 1600.
  EXPECT_EQ(start->sampleIndex, 8000);
  EXPECT_DOUBLE_EQ(*start->time, 1.0);  // 0.5 s rounds half away from zero
}

TEST_F(VadStreamingTest, AFailedChunkLeavesTheCallersState) {
  VadManager empty(VadConfig::defaultConfig(), std::shared_ptr<coreml::MLModel>());
  auto before = VadManager::makeStreamState();
  EXPECT_THROW(empty.processStreamingChunk(std::vector<float>(4096, 0.9f), before),
               drovan::VadError);
  EXPECT_EQ(before.processedSamples, 0);
}

}  // namespace
