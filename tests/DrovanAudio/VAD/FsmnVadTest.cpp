#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "ASR/Types/ASRError.h"
#include "VAD/Fsmn/FsmnVadManager.h"
#include "VadTestModels.h"
#include "audio/TestAudio.h"

namespace {

namespace fs = std::filesystem;
using drovan::ASRError;
using drovan::FsmnVadManager;
using drovan::FsmnVadModels;
using drovan::FsmnVadSegment;
using Segments = std::vector<FsmnVadSegment>;

std::vector<float> scores(std::vector<std::pair<std::size_t, float>> runs) {
  std::vector<float> out;
  for (auto [n, v] : runs) out.insert(out.end(), n, v);
  return out;
}

TEST(FsmnVadSegmentsTest, VotingWindow) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    Segments expected;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"all above 0.2", scores({{1000, 0.21f}}), {}},
      {"0.2 is speech, enters at frame 14", scores({{1000, 0.2f}}), {{0, 10000}}},
      // Speech frames 0..299: the window leaves when the sum drops to exactly 15 (frame
      // 304); the 80th frame without it is 383, so the end is (383 - 70) * 10 ms.
      {"silence ends a segment", scores({{300, 0.1f}, {200, 0.9f}}), {{0, 3130}}},
      {"start looks 35 frames back",
       scores({{100, 0.9f}, {100, 0.1f}, {200, 0.9f}}),
       {{790, 2130}}},
      // Cut at 60 s; the next frame re-enters 35 frames back: 340 ms of overlap.
      {"cut at 6000 frames", scores({{7000, 0.1f}}), {{0, 60000}, {59660, 70000}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drovan::fsmn_detail::segmentsFromScores(c.scores), c.expected) << c.name;
  }
}

class FsmnVadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fsmn-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  FsmnVadManager manager(int hop = 160, const std::string& name = "features") {
    std::string sub = "m";
    sub += std::to_string(hop);  // appended, not concatenated: GCC 12 warns about the latter
    const auto folder = dir_ / sub / name;
    fs::create_directories(folder);
    vadtest::writeFsmnPreprocessor(folder / "FsmnVadPreprocessor.mlmodelc", hop, name);
    vadtest::writeFsmnScorer(folder / "FsmnVad.mlmodelc", 512);
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder));
    return FsmnVadManager(FsmnVadModels::load(folder));
  }

  static std::vector<float> toneBetween(double seconds, double from, double to) {
    std::vector<float> signal(static_cast<std::size_t>(seconds * 16000), 0.0f);
    const auto tone = test_support::audio::makeTone(
        440, 16000, static_cast<std::size_t>((to - from) * 16000), 0.3f);
    std::copy(tone.begin(), tone.end(), signal.begin() + static_cast<std::ptrdiff_t>(from * 16000));
    return signal;
  }

  fs::path dir_;
};

TEST_F(FsmnVadTest, DetectsSpeechAcrossWindows) {
  auto vad = manager();
  EXPECT_TRUE(vad.detect(std::vector<float>{}).empty());
  // A tone from 2.0 s to 4.0 s: the segment opens 35 frames before speech is first voted and
  // closes about 140 ms after it stops.
  auto found = vad.detect(toneBetween(6.0, 2.0, 4.0));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].startMs, 2000 - 350 + 140, 60);
  EXPECT_NEAR(found[0].endMs, 4000 + 140, 60);
  // The same tone across the first window's end (30.52 s) is one segment, and frames run on
  // without a gap or a repeat: the last frame ends where the signal does.
  auto across = vad.detect(toneBetween(34.0, 29.0, 33.99));
  ASSERT_EQ(across.size(), 1u);
  EXPECT_NEAR(across[0].startMs, 29000 - 350 + 140, 60);
  EXPECT_NEAR(across[0].endMs, 34000, 40);
}

TEST_F(FsmnVadTest, TooManyFramesAreRefusedNotCopied) {
  // A front end with a 1 ms hop yields 3726 frames for 60 000 samples: more than the
  // scorer's largest input holds.
  auto vad = manager(16);
  try {
    vad.detect(std::vector<float>(60000, 0.1f));
    ADD_FAILURE();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
    EXPECT_EQ(e.description(),
              "ASR processing failed: FSMN-VAD preprocessor produced 3726 frames for one window, "
              "more than 3072");
  }
  // 3072 frames still fit.
  EXPECT_NO_THROW(manager(16).detect(std::vector<float>(400 + 3071 * 16, 0.1f)));
}

TEST_F(FsmnVadTest, LoadingAndOutputErrors) {
  try {
    FsmnVadModels::load(dir_);
    ADD_FAILURE();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(),
              "ASR processing failed: FSMN-VAD model not found: FsmnVadPreprocessor");
  }
  // A package is compiled first; a compile failure is passed on as the platform's error.
  const auto folder = dir_ / "packages";
  fs::create_directories(folder / "FsmnVadPreprocessor.mlpackage");
  fs::create_directories(folder / "FsmnVad.mlpackage");
  EXPECT_FALSE(FsmnVadModels::modelsExist(folder));
  EXPECT_THROW(FsmnVadModels::load(folder), platform::Error);

  auto vad = manager(160, "feature_frames");
  try {
    vad.detect(std::vector<float>(16000, 0.1f));
    ADD_FAILURE();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(),
              "ASR processing failed: FSMN-VAD preprocessor produced no `features`");
  }
}

}  // namespace
