/*
 * Runs the segmentation processor on synthetic two-tone audio with small generated models and
 * checks the windows, frame activities and errors it produces. Audio is cut into overlapping
 * windows, sent to the model in batches of up to 32, and the class scores are turned into three
 * slot activities per frame; tone A shows up in slot 0 and tone B in slot 1. Each test writes its
 * model into a temporary directory that stays in scope as long as the model is used. Further cases
 * cover the window schedule, malformed model outputs, the handler's stop signal and cancellation.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Offline/OfflineSegmentationProcessor.h"
#include "DiarizerTestModels.h"
#include "LogLines.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "audio/TestAudio.h"
#include "dispatch/Task.h"
#include "foundation/TemporaryDirectory.h"
#include "platform/CancellationToken.h"

namespace offline_segmentation_test {
namespace {

using diarizertest::LogLines;
using diarizertest::OfflineFault;
using drovan::ArrayAudioSampleSource;
using drovan::OfflineDiarizationError;
using drovan::OfflineDiarizerConfig;
using drovan::OfflineSegmentationProcessor;
using drovan::SegmentationChunk;

// Windows of 1000 samples (not a multiple of 16) in 10 frames of 100, every 200 samples.
constexpr int kWindow = 1000;
constexpr int kFrames = 10;

// Only the window length is changed, to 1000 / 16000 = 0.0625 s. The 200-sample step follows from
// the defaults as a fifth of the window, so a different default step would change every window
// count below.
OfflineDiarizerConfig config() {
  auto c = OfflineDiarizerConfig::defaultConfig();
  c.segmentation.windowDurationSeconds = kWindow / 16000.0;
  c.validate();
  return c;
}

// A until `switchAt`, then B.
std::vector<float> speakers(std::size_t total, std::size_t switchAt) {
  // Both tones are generated at full length and then spliced, so B enters at `switchAt` with the
  // phase it would have had if it had sounded from the start.
  const auto a = test_support::audio::makeTone(diarizertest::kToneA, 16000, total);
  const auto b = test_support::audio::makeTone(diarizertest::kToneB, 16000, total);
  std::vector<float> out(total);
  for (std::size_t i = 0; i < total; ++i) out[i] = i < switchAt ? a[i] : b[i];
  return out;
}

std::shared_ptr<coreml::MLModel> model(const std::filesystem::path& dir,
                                       OfflineFault fault = OfflineFault::none) {
  // The fault is built into the model written to disk, so the processor under test runs the same
  // way with or without one.
  diarizertest::writeOfflineSegmentation(dir / "Segmentation.mlmodelc", kWindow, kFrames, fault);
  return coreml::MLModel::load(dir / "Segmentation.mlmodelc");
}

TEST(OfflineSegmentationTest, WindowsFramesAndSpeakers) {
  foundation::TemporaryDirectory temp;
  const auto m = model(temp.path());
  const ArrayAudioSampleSource source(speakers(10000, 5000));
  std::vector<int> delivered;
  LogLines log;
  // The handler sees each window in order, and returning false asks for the next one.
  const auto out =
      OfflineSegmentationProcessor().segment(source, *m, config(), [&](const SegmentationChunk& c) {
        delivered.push_back(c.chunkIndex);
        return false;
      });
  // A window starts at every step that still lies before the end of the audio, so there are 10000
  // / 200 = 50, and the late ones reach past the end.
  ASSERT_EQ(out.numChunks, 50);  // starts 0, 200, …, 9800: two batches of 32 and 18
  EXPECT_EQ(out.numFrames, kFrames);
  EXPECT_EQ(out.numSpeakers, 3);
  // A frame is 100 samples: 100 / 16000 = 0.00625 s.
  EXPECT_DOUBLE_EQ(out.frameDuration, 0.00625);
  ASSERT_EQ(delivered.size(), 50u);
  EXPECT_EQ(delivered.back(), 49);
  for (int k = 0; k < 50; ++k) {
    EXPECT_DOUBLE_EQ(out.chunkOffsets[static_cast<std::size_t>(k)], k * 200 / 16000.0);
    for (int f = 0; f < kFrames; ++f) {
      const int from = k * 200 + f * 100;
      // Silence is the default and holds for frames past the end of the audio. Window 49 starts at
      // 9800, so its frames 0 and 1 hear tone B and frames 2 to 9 only padding.
      std::vector<float> expected = {0, 0, 0};
      if (from + 100 <= 5000) expected = {1, 0, 0};
      if (from >= 5000 && from + 100 <= 10000) expected = {0, 1, 0};
      // The switch at 5000 falls on a frame edge, so no frame is mixed with these numbers; the
      // guard matters once the switch moves off a multiple of 100.
      if (from < 5000 && from + 100 > 5000) continue;  // mixed frame
      EXPECT_EQ(out.speakerWeights[static_cast<std::size_t>(k)][static_cast<std::size_t>(f)],
                expected)
          << "window " << k << " frame " << f;
    }
    // Log-probabilities: the exponentials of a row sum to 1.
    double sum = 0;
    for (float v : out.logProbs[static_cast<std::size_t>(k)][0]) sum += std::exp(v);
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
  bool timings = false;
  for (const auto& line : log.of("OfflineSegmentation")) {
    // A prefix match is used, because the rest of the line holds measured times.
    timings |= line.rfind("Segmentation timings: windows=50 ", 0) == 0;
  }
  EXPECT_TRUE(timings);
}

TEST(OfflineSegmentationTest, ScheduleEdges) {
  foundation::TemporaryDirectory temp;
  const auto m = model(temp.path());
  const OfflineSegmentationProcessor processor;
  // Audio shorter than a single step still yields one padded window.
  EXPECT_EQ(processor.segment(ArrayAudioSampleSource(speakers(150, 150)), *m, config()).numChunks,
            1);
  // Exactly one window of audio gives five, starting at 0, 200, 400, 600 and 800; the schedule
  // does not stop at the first window that reaches the end.
  EXPECT_EQ(
      processor.segment(ArrayAudioSampleSource(speakers(kWindow, kWindow)), *m, config()).numChunks,
      5);
  const auto seventy =
      processor.segment(ArrayAudioSampleSource(speakers(14000, 7000)), *m, config());
  EXPECT_EQ(seventy.numChunks, 70);  // batches of 32, 32 and 6
  try {
    // Without samples there is no window to run, and this is reported as an error instead of an
    // empty result.
    processor.segment(ArrayAudioSampleSource({}), *m, config());
    FAIL();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
  }
  // A handler that asks to stop gets one window; the output keeps all of them.
  int calls = 0;
  const auto out = processor.segment(ArrayAudioSampleSource(speakers(2000, 1000)), *m, config(),
                                     [&](const SegmentationChunk&) {
                                       ++calls;
                                       return true;
                                     });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.numChunks, 10);
}

TEST(OfflineSegmentationTest, MalformedOutputsAreRefused) {
  struct Case {
    OfflineFault fault;
    const char* description;
  };
  // The 10000 samples make 50 windows, so the first batch is a full one. That is where the 32 in
  // the messages comes from; the shape reads windows, frames, classes and one surplus dimension.
  const Case cases[] = {
      {OfflineFault::float16,
       "Processing failed: Segmentation output must be float32, got float16"},
      {OfflineFault::rank4,
       "Processing failed: Unexpected segmentation output shape [32, 10, 7, 1]"},
      {OfflineFault::firstWindowOnly,
       "Processing failed: Segmentation output holds 1 windows but 32 were sent"},
  };
  for (const auto& c : cases) {
    foundation::TemporaryDirectory temp;
    const auto m = model(temp.path(), c.fault);
    try {
      OfflineSegmentationProcessor().segment(ArrayAudioSampleSource(speakers(10000, 5000)), *m,
                                             config());
      // The failure is recorded without leaving the test, so the remaining faults are still tried.
      ADD_FAILURE() << c.description;
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.description(), c.description);
    }
  }
}

TEST(OfflineSegmentationTest, ExtraClassesUseTheLastPowersetEntry) {
  foundation::TemporaryDirectory temp;
  const auto m = model(temp.path(), OfflineFault::nineClasses);
  LogLines log;
  const auto out = OfflineSegmentationProcessor().segment(
      ArrayAudioSampleSource(speakers(2000, 1000)), *m, config());
  // Three slots have 2³ = 8 on/off combinations, so a ninth class has no entry of its own. It is
  // mapped to the last one, with all three slots active, and a warning is logged.
  EXPECT_EQ(out.speakerWeights[0][0], (std::vector<float>{1, 1, 1}));
  EXPECT_TRUE(log.contains("OfflineSegmentation",
                           "Segmentation model returned 9 classes but only 8 powerset entries "
                           "available"));
}

TEST(OfflineSegmentationTest, CancellationStopsBeforeTheFirstBatch) {
  foundation::TemporaryDirectory temp;
  const auto m = model(temp.path());
  platform::CancellationToken token;
  token.cancel();
  // The scope makes the token the current task's token, which is how the processor finds it, as
  // `segment` takes no token argument. It has to be in place before the call and outlive it.
  dispatch::CurrentTaskScope scope(token);
  int calls = 0;
  try {
    OfflineSegmentationProcessor().segment(ArrayAudioSampleSource(speakers(2000, 1000)), *m,
                                           config(), [&](const SegmentationChunk&) {
                                             ++calls;
                                             return false;
                                           });
    FAIL();
  } catch (const std::exception& e) {
    // Cancellation is recognised through the platform helper and not by a diarization error type,
    // so callers can tell it from a failed run.
    EXPECT_TRUE(platform::isCancellation(e)) << e.what();
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace offline_segmentation_test
