#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/OfflineSortformerDiarizer.h"
#include "Diarizer/Sortformer/SortformerError.h"
#include "LogLines.h"
#include "Shared/Audio/AudioMel.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ModelHub/ModelHub.h"
#include "SortformerTestModels.h"
#include "audio/TestAudio.h"
#include "foundation/TemporaryDirectory.h"
#include "hub/LoopbackHub.h"

namespace offline_sortformer_test {
namespace {

namespace fs = std::filesystem;
using drovan::OfflineSortformerConfig;
using drovan::OfflineSortformerDiarizer;
using drovan::OfflineSortformerModels;
using drovan::SortformerError;

constexpr auto kCpu = coreml::MLComputeUnits::cpuOnly;

// The number of samples whose centred spectrogram has `frames` mel frames.
std::size_t samplesFor(std::int64_t melFrames) {
  // Frames are 160 samples apart, so 3001 frames need 3000 * 160 - 112 = 479888 samples.
  // `melFrames` must be at least 2: for 1 the result is negative and the cast would turn it into a
  // huge size.
  return static_cast<std::size_t>((melFrames - 1) * 160 - 112);
}

class OfflineSortformerTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The folder is owned through a raw static pointer, so it lives
  // until the suite's teardown deletes it, and tests must treat the models in it as read-only.
  static void SetUpTestSuite() {
    folder_ = new foundation::TemporaryDirectory();
    sortformertest::writeWholeFileModel(folder_->path() / "Offline.mlmodelc", false);
    sortformertest::writeWholeFileModel(folder_->path() / "Swapping.mlmodelc", true);
    sortformertest::writeWholeFileEcho(folder_->path() / "Echo.mlmodelc");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path model(const std::string& name) { return folder_->path() / name; }

  // Diarizes tone A for `melFrames` frames; returns the timeline and the window log line.
  static std::pair<std::shared_ptr<drovan::DiarizerTimeline>, std::string> diarize(
      std::int64_t melFrames, std::int64_t overlap = 100) {
    OfflineSortformerDiarizer diarizer(OfflineSortformerConfig({}, overlap));
    diarizer.initialize(model("Swapping.mlmodelc"), kCpu);
    // The capture starts after the model is loaded and before the audio is processed, so the last
    // line it holds belongs to the diarization itself.
    diarizertest::LogLines log;
    const auto audio =
        test_support::audio::makeTone(sortformertest::kToneA, 16000, samplesFor(melFrames), 0.5f);
    auto timeline = diarizer.processComplete(audio);
    const auto lines = log.of("OfflineSortformerDiarizer");
    // If nothing was logged, an empty string is returned, which then fails the caller's comparison
    // instead of reading past the end of the list.
    return {timeline, lines.empty() ? "" : lines.back()};
  }

 private:
  static foundation::TemporaryDirectory* folder_;
};
foundation::TemporaryDirectory* OfflineSortformerTest::folder_ = nullptr;

TEST_F(OfflineSortformerTest, WindowsAreTransposedAndZeroPadded) {
  const auto models = OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(),
                                                    model("Echo.mlmodelc"), kCpu);
  // Rows are mel frames and columns are the 128 bands. The array is longer than one window on
  // purpose, and the frame count passed along decides how much of it is read.
  std::vector<float> mel(5000 * 128);
  for (std::size_t i = 0; i < 5000; ++i) {
    for (std::size_t j = 0; j < 128; ++j) mel[i * 128 + j] = float(i * 10 + j);
  }
  const auto whole = models.runOffline(mel, 5000);
  // A full window gives 3072 / 8 = 384 rows of four slots. Row f, slot j echoes band j of mel
  // frame 8f, so the last value is 3064 * 10 + 3.
  ASSERT_EQ(whole.size(), 384u * 4);
  EXPECT_EQ(whole[383 * 4 + 3], float(383 * 8 * 10 + 3));
  const auto part = models.runOffline(mel, 100);
  // With 100 frames, row 12 reads frame 96, which is still real input. Row 13 would read frame 104
  // and must be zero, even though the array holds data there.
  EXPECT_EQ(part[12 * 4 + 2], float(96 * 10 + 2));
  EXPECT_EQ(part[13 * 4 + 2], 0.0f);  // nothing of the longer window is left
  // Band 1 of frame 0 is 1 in the input, so a zero here shows that no frame at all was taken.
  const auto none = models.runOffline(mel, 0);
  EXPECT_EQ(none[1], 0.0f);

  foundation::TemporaryDirectory temp;
  sortformertest::writeWholeFileEcho(temp.path() / "Wrong.mlmodelc", false);
  try {
    OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(),
                                  temp.path() / "Wrong.mlmodelc", kCpu)
        .runOffline(mel, 10);
    FAIL() << "a model without speaker_preds ran";
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.description(), "Inference failed: Missing speaker_preds");
  }
  // Anything but a compiled folder's extension is compiled first.
  sortformertest::writeWholeFileEcho(temp.path() / "Echo.mlpackage");
  // Index 4 is row 1, slot 0, which echoes band 0 of mel frame 8: 8 * 10 = 80.
  EXPECT_EQ(OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(),
                                          temp.path() / "Echo.mlpackage", kCpu)
                .runOffline(mel, 100)[4],
            80.0f);
}

TEST_F(OfflineSortformerTest, WindowGeometryAndSlotAlignment) {
  // The stand-in reports the tone in slot 1 for windows shorter than 3 072 frames.
  struct Case {
    std::int64_t melFrames, overlap;
    std::string log;
    std::vector<std::int64_t> slots;  // the slots that end up with the tone
  };
  // Windows start every (384 - overlap) * 8 mel frames, and the first one shorter than 3072 frames
  // is the last. With overlap 100 the step is 2272, so 6001 frames give starts 0, 2272 and 4544.
  // With the overlap cut to 383 the step is 8, and 3200 frames need starts 0 to 136, which is 18
  // windows. Output frames are rounded up: (6001 + 7) / 8 = 751.
  const Case cases[] = {
      // One short window: nothing to align it with.
      {3001, 100, "Offline diarization: 1 window(s), 376 frames", {1}},
      // A full first window, then one of 800 frames wholly inside the overlap, aligned back.
      {3072, 100, "Offline diarization: 2 window(s), 384 frames", {0}},
      {6001, 100, "Offline diarization: 3 window(s), 751 frames", {0}},
      // Adjacent windows are never aligned: the swapped last window lands in slot 1.
      {6001, 0, "Offline diarization: 2 window(s), 751 frames", {0, 1}},
      {6001, -5, "Offline diarization: 2 window(s), 751 frames", {0, 1}},
      // The overlap is cut to 383 frames: a new window every model frame.
      {3200, 1000, "Offline diarization: 18 window(s), 400 frames", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.melFrames) + " frames, overlap " + std::to_string(c.overlap));
    const auto [timeline, log] = diarize(c.melFrames, c.overlap);
    EXPECT_EQ(log, c.log);
    std::vector<std::int64_t> slots;
    std::int64_t first = -1, last = -1;
    for (const auto& [slot, speaker] : timeline->speakers()) {
      const auto segments = speaker->finalizedSegments();
      // Slots without finished speech are skipped, so `slots` lists only those that really carry
      // the tone.
      if (segments.empty()) continue;
      slots.push_back(slot);
      if (first < 0 || segments.front().startFrame < first) first = segments.front().startFrame;
      last = std::max(last, segments.back().endFrame);
    }
    EXPECT_EQ(slots, c.slots);
    EXPECT_EQ(first, 0);
    // The end may fall slightly short of the last frame: for 3001 mel frames it must reach 374 out
    // of 376.
    EXPECT_GE(last, (c.melFrames - 9) / 8);
    if (c.slots.size() == 1) {
      // A single segment shows that the joins between windows leave no gap in the tone.
      EXPECT_EQ(timeline->speakers().at(c.slots[0])->finalizedSegmentCount(), 1);
    }
    // The recording is complete, so nothing may remain provisional.
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
  }
}

TEST_F(OfflineSortformerTest, WindowsReadTheWholeRecordingsSpectrogram) {
  // The echo passes bands 0 … 3 of every 8th mel frame through, so the predictions are the
  // spectrogram itself: computed window by window, they must equal the whole recording's
  // (overlapping frames average two equal values, and equal slots keep their order).
  std::vector<float> audio(samplesFor(7000));
  std::uint32_t seed = 3;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    // Unsigned arithmetic wraps around, so the fixed seed gives the same noise on every run. The
    // upper 24 bits fit a float exactly and are scaled to the range from -0.5 up to but not
    // including 0.5.
    seed = seed * 1664525u + 1013904223u;
    const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    // The modulo keeps the sine's argument below 1400, where a float still resolves it finely.
    audio[i] = 0.3f * noise + 0.4f * std::sin(0.07f * static_cast<float>(i % 20000));
  }
  drovan::AudioMelSpectrogram mel;
  const struct {
    std::int64_t melFrames, overlap;
  } cases[] = {{7000, 100}, {6001, 0}, {3200, 1000}, {3001, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.melFrames) + " frames, overlap " + std::to_string(c.overlap));
    OfflineSortformerDiarizer diarizer(OfflineSortformerConfig({}, c.overlap));
    diarizer.initialize(model("Echo.mlmodelc"), kCpu);
    const auto samples = std::span<const float>(audio).first(samplesFor(c.melFrames));
    const auto prefix = mel.computeFlatTransposed(samples, 0.0f);
    const auto frames = (c.melFrames + 7) / 8;
    std::vector<float> expected(static_cast<std::size_t>(frames * 4));
    for (std::int64_t f = 0; f < frames; ++f) {
      // Row f takes bands 0 to 3 of mel frame 8f. For f = 1 and j = 2 that is element 8 * 128 + 2
      // = 1026 of the spectrogram.
      for (std::int64_t j = 0; j < 4; ++j) expected[f * 4 + j] = prefix.mel[f * 8 * 128 + j];
    }
    // The comparison is exact, without a tolerance. It can be, because averaging two equal values
    // gives back that same value.
    EXPECT_EQ(diarizer.processComplete(samples)->finalizedPredictions(), expected);
  }
}

TEST_F(OfflineSortformerTest, PermutationSearch) {
  using V = std::vector<float>;
  const auto best = OfflineSortformerDiarizer::bestSpeakerPermutation;
  const std::vector<std::int64_t> identity{0, 1, 2, 3};
  EXPECT_EQ(best(V(8, 0.0f), V(8, 0.0f), 2, 4), identity);  // nothing in common
  EXPECT_EQ(best(V(8, 1.0f), V(8, 1.0f), 0, 4), identity);
  // Two frames of four slots need 8 values. With only 4 given, the search falls back to the
  // identity instead of reading beyond them.
  EXPECT_EQ(best(V(4, 1.0f), V(8, 1.0f), 2, 4), identity);  // too few values
  // Previous slot 0 ≈ current slot 2, previous 2 ≈ current 3, previous 3 ≈ current 0.
  const V previous{0.9f, 0, 0.1f, 0, 0, 0.1f, 0.8f, 0, 0, 0, 0, 0.7f};
  const V current{0, 0, 0.9f, 0, 0, 0.1f, 0, 0.8f, 0.7f, 0, 0, 0};
  // Entry i names the previous slot that current slot i continues: entry 2 is 0, entry 3 is 2 and
  // entry 0 is 3. Slot 1 is the only one left and stays where it is.
  EXPECT_EQ(best(previous, current, 3, 4), (std::vector<std::int64_t>{3, 1, 0, 2}));
}

TEST_F(OfflineSortformerTest, ModelsRatesAndShortOutputs) {
  OfflineSortformerDiarizer idle;
  EXPECT_FALSE(idle.isAvailable());
  // Without a model even empty audio is refused, whereas an initialized diarizer answers it with a
  // timeline of zero frames, as checked below.
  EXPECT_THROW(idle.processComplete(std::vector<float>{}), SortformerError);
  EXPECT_EQ(idle.timelineConfig().numSpeakers, 4);
  EXPECT_FLOAT_EQ(idle.config().frameDurationSeconds(), 0.08f);
  EXPECT_EQ(OfflineSortformerConfig::windowMelFrames(), 3072);

  OfflineSortformerDiarizer diarizer;
  diarizer.initialize(model("Offline.mlmodelc"), kCpu);
  EXPECT_TRUE(diarizer.isAvailable());
  const auto empty = diarizer.processComplete(std::vector<float>{});
  EXPECT_EQ(empty->numFrames(), 0);
  // 88200 samples at 44100 Hz last 2 s, which is 25 frames of 0.08 s. Taken as 16 kHz audio they
  // would last 5.5 s and give about 69 frames, so the count proves the conversion.
  const auto converted = diarizer.processComplete(
      test_support::audio::makeTone(sortformertest::kToneB, 44100, 88200, 0.5f), 44100.0);
  EXPECT_NEAR(converted->numFrames(), 25, 1);
  // The test stops here if slot 1 is absent, because `at(1)` would throw on the next line.
  ASSERT_TRUE(converted->speakers().count(1));
  EXPECT_NEAR(converted->speakers().at(1)->finalizedSpeechDuration(), 2.0f, 0.2f);

  foundation::TemporaryDirectory temp;
  sortformertest::writeWholeFileEcho(temp.path() / "Short.mlmodelc", true, 10);
  // Initializing again replaces the model of a diarizer that has already been used.
  diarizer.initialize(temp.path() / "Short.mlmodelc", kCpu);
  try {
    diarizer.processComplete(std::vector<float>(16000, 0.1f));
    FAIL() << "a window with too few predictions was read";
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.errorCase(), SortformerError::Case::inferenceFailed);
  }
}

TEST_F(OfflineSortformerTest, HubLoadOfThePrecisionsBundle) {
  foundation::TemporaryDirectory temp;
  testsupport::LoopbackHub hub;
  const auto bundle = drovan::ModelNames::Sortformer::offlineBundle(
      drovan::ModelNames::Sortformer::ModelPrecision::palettized);
  EXPECT_EQ(bundle, "v3/palettized/SortformerOffline_v2.1.mlmodelc");
  // The model is stored under the same relative path as in the bundle name, since the loader asks
  // the hub for that path.
  sortformertest::writeWholeFileEcho(temp.path() / "hub" / bundle);
  hub.serveFolder("DrovanInference/diar-streaming-sortformer-coreml", temp.path() / "hub",
                  drovan::ModelHub::expectedRevision(drovan::Repo::sortformer));
  const OfflineSortformerConfig config(OfflineSortformerConfig::ModelPrecision::palettized, 100);
  const auto models =
      OfflineSortformerModels::loadFromHuggingFace(config, temp.path() / "Models", kCpu);
  // Every mel value is 2, so an echoed 2 shows that the downloaded model is the one that ran.
  EXPECT_EQ(models.runOffline(std::vector<float>(128 * 16, 2.0f), 16)[0], 2.0f);
  // The requests are recorded before the second load. Equal lists at the end show that this load
  // was served from the local folder alone.
  const auto requests = hub.fileRequests();
  drovan::ModelHub::setOfflineMode(true);
  EXPECT_TRUE(OfflineSortformerModels::loadFromHuggingFace(config, temp.path() / "Models", kCpu)
                  .mainModel());
  // Offline mode is set through a static function and outlives this test, so it has to be switched
  // off again for the tests that follow.
  drovan::ModelHub::setOfflineMode(false);
  EXPECT_EQ(hub.fileRequests(), requests);
}

}  // namespace
}  // namespace offline_sortformer_test
