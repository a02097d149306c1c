/*
 * Runs complete transcriptions through ChunkProcessor::process and checks the joined tokens, their
 * times, the progress calls and how errors leave the call. The speech tests turn a token list from
 * words into samples and compare the decoded ids with that same list, so a token lost or doubled
 * where two windows meet shows as a mismatch. Tests that expect a result go through transcribe,
 * which collects it with both kinds of report. Those that expect an error build the manager,
 * source and processor themselves and look at what process throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ChunkProcessor.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "dispatch/Task.h"
#include "foundation/TemporaryDirectory.h"
#include "platform/Error.h"

namespace drovan {
namespace {

namespace tiny = test_support::asrmodels;

tiny::BundleOptions versionOnly(AsrModelVersion version) {
  tiny::BundleOptions options;
  options.version = version;
  return options;
}

// The folder is declared before the models because members are built in that order: its path must
// exist when the bundle is written, and it is destroyed only after the models are gone.
struct Bundle {
  foundation::TemporaryDirectory folder{"chunk-processor-"};
  AsrModels models;
  explicit Bundle(tiny::BundleOptions options = {})
      : models(tiny::makeParakeetBundle(folder.path() / "bundle", options)) {}
};

// The arguments of ASRConfig are positional, so a change to its constructor must be followed here.
// The hidden size is looked up from the version, which therefore has to match the version of the
// bundle the config is used with.
ASRConfig configWith(int workers, AsrModelVersion version = AsrModelVersion::v3,
                     bool seamGapRepair = true) {
  return ASRConfig(16000, TdtConfig::defaultConfig(), AsrModelVersions::encoderHiddenSize(version),
                   workers, true, 480000, std::nullopt, false, seamGapRepair);
}

// A varied sequence of sayable words with no two neighbours alike and no case variants.
std::vector<int> words(std::size_t count) {
  std::vector<int> out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    // Steps by 7 through 69 values, which share no factor, so 69 different tokens pass before the
    // first returns: 31, 38, 45 and so on to 94, then 32.
    const int t = 31 + static_cast<int>((i * 7) % 69);  // "▁w31" … "▁w99"
    if (out.empty() || out.back() != t) out.push_back(t);
  }
  return out;
}

// Dereferences the timings unchecked, so the result must carry them.
std::vector<int> tokenIds(const ASRResult& r) {
  std::vector<int> ids;
  for (const auto& t : *r.tokenTimings) ids.push_back(t.tokenId);
  return ids;
}

// Equal start times pass; only a step backwards fails. The ASSERT leaves this helper alone, and
// the calling test goes on after it.
void expectMonotonic(const ASRResult& r) {
  ASSERT_TRUE(r.tokenTimings);
  for (std::size_t i = 1; i < r.tokenTimings->size(); ++i)
    EXPECT_LE((*r.tokenTimings)[i - 1].startTime, (*r.tokenTimings)[i].startTime) << i;
}

struct Run {
  ASRResult result;
  std::vector<double> progress;
  std::vector<AsrManager::WindowProgress> windows;
};

// Both callbacks write into the local run, so process has to be finished with them when it
// returns. The handler must be set before process starts, or the first windows would go
// unrecorded.
Run transcribe(const AsrModels& models, const std::vector<float>& samples, ASRConfig config) {
  AsrManager manager(config, models);
  Run run;
  std::mutex mutex;
  manager.setWindowHandler([&](const AsrManager::WindowProgress& p) {
    // Keeps the vector whole should workers report windows at the same time. The reports are
    // stored in order of arrival, so a test with several workers should look at index rather than
    // position.
    std::lock_guard lock(mutex);
    run.windows.push_back(p);
  });
  ArrayAudioSampleSource source(samples);
  ChunkProcessor processor(source, static_cast<std::int64_t>(samples.size()));
  run.result = processor.process(manager, std::chrono::steady_clock::now(),
                                 [&](double f) { run.progress.push_back(f); });
  return run;
}

// One sample more than 240000, which is 15 s, is enough to need a second window. The duration must
// come from the sample count, 240001 / 16000 = 15.0000625 s, and not from the windows laid over
// it.
TEST(ChunkProcessorProcessTest, JustOverOneWindow) {
  Bundle bundle;
  const auto said = words(61);  // up to frame 185 of 187
  const auto samples = tiny::speak(tiny::sayInOrder(said, 2), 240001);
  const auto run = transcribe(bundle.models, samples, configWith(4));
  EXPECT_EQ(run.result.text, tiny::textOf(said));
  EXPECT_EQ(tokenIds(run.result), said);
  EXPECT_DOUBLE_EQ(run.result.duration, 240001.0 / 16000);
  EXPECT_NEAR(run.result.confidence, 0.9f, 1e-5);
  expectMonotonic(run.result);
  ASSERT_EQ(run.windows.size(), 2u);
}

TEST(ChunkProcessorProcessTest, EveryVersionJoinsItsWindows) {
  // Group A versions trim and plan adaptively, v2 and the fused version read mel context,
  // the Japanese version merges without word boundaries.
  const auto said = words(150);
  // 600000 samples are 37.5 s, or 468 whole frames of 1280 samples, so the speech has to be joined
  // from more than one window.
  const auto samples = tiny::speak(tiny::sayInOrder(said, 3, 2, 1), 600000);
  for (auto version : {AsrModelVersion::v3, AsrModelVersion::v2, AsrModelVersion::tdtCtc110m,
                       AsrModelVersion::tdtJa}) {
    Bundle bundle(versionOnly(version));
    const auto run = transcribe(bundle.models, samples, configWith(2, version));
    EXPECT_EQ(tokenIds(run.result), said) << static_cast<int>(version);
    expectMonotonic(run.result);
  }
}

TEST(ChunkProcessorProcessTest, ProgressAndWindowReportsOfThreeWindows) {
  // A constant level: the planner keeps its grid; the windows hear "." where they start.
  Bundle bundle;
  const std::vector<float> samples(600000, 0.1f);
  const auto run = transcribe(bundle.models, samples, configWith(4));
  EXPECT_DOUBLE_EQ(run.result.duration, 37.5);
  // Three windows give two progress calls: the last window makes none.
  ASSERT_EQ(run.progress.size(), 2u);
  // Progress is the end of a window over the total. The first ends at 187 * 1280 = 239360 samples,
  // the second at 349 * 1280 = 446720.
  EXPECT_DOUBLE_EQ(run.progress[0], 239360.0 / 600000);
  EXPECT_DOUBLE_EQ(run.progress[1], 446720.0 / 600000);
  ASSERT_EQ(run.windows.size(), 3u);
  for (const auto& w : run.windows) {
    EXPECT_EQ(w.windowCount, 3);
    // Only the middle window is checked for its times, and it is found by its index because the
    // reports may arrive in another order.
    if (w.index != 1) continue;
    // Frames of 0.08 s: the window runs from 162 to 349, which is 187 frames long and shares 25
    // frames, or 2 s, with the first window that ends at 187.
    EXPECT_DOUBLE_EQ(w.startSeconds, 162 * 0.08);
    EXPECT_DOUBLE_EQ(w.endSeconds, 349 * 0.08);
    EXPECT_EQ(w.text, ".");
  }
}

TEST(ChunkProcessorProcessTest, DualDecodeProbesThenFollowsOnePlan) {
  Bundle bundle;
  auto config = configWith(4);
  config.dualDecodeArbitration = true;
  struct Case {
    std::size_t samples;
    std::vector<double> progress;
  };
  // The long input reports 0.2, 0.8 and 1.0 over five windows, so three windows are finished
  // between the first two calls. The vectors are compared exactly, without a tolerance.
  for (const auto& c : std::vector<Case>{{200000, {1.0}}, {1000000, {0.2, 0.8, 1.0}}}) {
    // One word per three frames, with ten frames held back so that the speech ends inside the
    // samples: 200000 / 1280 = 156, less 10 is 146, which gives 48 words.
    const auto said = words((c.samples / 1280 - 10) / 3);
    const auto samples = tiny::speak(tiny::sayInOrder(said, 3, 2, 1), c.samples);
    const auto run = transcribe(bundle.models, samples, config);
    EXPECT_EQ(tokenIds(run.result), said) << c.samples;
    EXPECT_EQ(run.progress, c.progress) << c.samples;
    ASSERT_EQ(run.windows.size(), c.progress.size() == 1 ? 1u : 5u);
    for (std::size_t i = 0; i < run.windows.size(); ++i) {
      // Unlike in the three-window test, the position must equal the index here: the reports have
      // to come in window order even with four workers configured.
      EXPECT_EQ(run.windows[i].index, static_cast<int>(i));
      EXPECT_EQ(run.windows[i].windowCount, static_cast<int>(run.windows.size()));
    }
  }
}

TEST(ChunkProcessorProcessTest, MelContextWindowsKeepTheSignalsFrames) {
  // A v2 bundle reads one frame of context before each later window; the tokens of those
  // windows must keep the frames at which they were said.
  const char* old = std::getenv("TDT_EMISSION_DELAY_FRAMES");
  // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards old only
  // tells whether the variable was set at all.
  const std::string saved = old ? old : "";
  setenv("TDT_EMISSION_DELAY_FRAMES", "0", 1);
  Bundle bundle(versionOnly(AsrModelVersion::v2));
  const auto said = words(150);
  const auto spoken = tiny::sayInOrder(said, 3, 2, 1);
  const auto samples = tiny::speak(spoken, 600000);
  const auto run = transcribe(bundle.models, samples, configWith(2, AsrModelVersion::v2));
  // The variable belongs to the whole process, so it is put back before the first ASSERT, which
  // could leave the test early and let the 0 reach later tests.
  if (old)
    setenv("TDT_EMISSION_DELAY_FRAMES", saved.c_str(), 1);
  else
    unsetenv("TDT_EMISSION_DELAY_FRAMES");
  // Equal ids also prove equal lengths, which the indexing in the loop below relies on.
  ASSERT_EQ(tokenIds(run.result), said);
  for (std::size_t i = 0; i < spoken.size(); ++i)
    EXPECT_NEAR((*run.result.tokenTimings)[i].startTime, spoken[i].startFrame * 0.08, 1e-9) << i;
}

TEST(ChunkProcessorProcessTest, AWindowThatFailsEndsTheWholeCall) {
  auto options = versionOnly(AsrModelVersion::v3);
  options.failingToken = 98;
  Bundle bundle(options);
  auto said = words(150);
  said[120] = 98;  // in the last window only
  const auto samples = tiny::speak(tiny::sayInOrder(said, 3, 2, 1), 600000);
  // One worker and four must surface the same error, so the message may not depend on how the
  // windows are shared out.
  for (int workers : {1, 4}) {
    AsrManager manager(configWith(workers), bundle.models);
    ArrayAudioSampleSource source(samples);
    ChunkProcessor processor(source, 600000);
    try {
      processor.process(manager, std::chrono::steady_clock::now());
      ADD_FAILURE() << "no error with " << workers << " workers";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.message(), "Duration bin index out of range: 99");
    }
  }
}

TEST(ChunkProcessorProcessTest, CancellingTheCallerEndsTheCall) {
  Bundle bundle;
  const auto samples = tiny::speak(tiny::sayInOrder(words(150), 3, 2, 1), 600000);
  AsrManager manager(configWith(2), bundle.models);
  ArrayAudioSampleSource source(samples);
  ChunkProcessor processor(source, 600000);
  auto task = dispatch::TaskHandle<ASRResult>::run([&] {
    return processor.process(manager, std::chrono::steady_clock::now(),
                             [&](double) { dispatch::Task::currentToken().cancel(); });
  });
  try {
    task.value();
    ADD_FAILURE() << "the call succeeded";
  } catch (const platform::Error& e) {
    EXPECT_TRUE(platform::isCancellation(e));
  }
}

TEST(ChunkProcessorProcessTest, AReadFailureEndsTheCall) {
  // Reads that start at or before sample 300000 succeed without writing to the span, so the error
  // comes from a later read, when the call is already under way.
  struct Failing : AudioSampleSource {
    std::int64_t sampleCount() const override { return 600000; }
    void copySamples(std::span<float>, std::int64_t offset, std::int64_t) const override {
      if (offset > 300000) throw ASRError::fileAccessFailed("gone.wav", "read failed");
    }
  };
  Bundle bundle(versionOnly(AsrModelVersion::v2));
  AsrManager manager(configWith(2, AsrModelVersion::v2), bundle.models);
  ChunkProcessor processor(std::make_shared<Failing>(), 600000);
  EXPECT_THROW(processor.process(manager, std::chrono::steady_clock::now()), ASRError);
}

}  // namespace
}  // namespace drovan
