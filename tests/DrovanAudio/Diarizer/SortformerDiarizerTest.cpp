/*
 * Runs the Sortformer diarizer end to end on synthetic tones, from feature chunks to the speaker
 * timeline. Audio enters through addAudio() or process(), is cut into chunks once enough samples
 * are there, and comes out as finalized and tentative frames; finalizeSession() flushes the rest,
 * while processComplete() does a whole recording in one call. The tests rely on small model
 * bundles that put kToneA in slot 0 and kToneB in slot 1, so slot numbers can be asserted. The
 * fixture writes these bundles once, and each test builds its own diarizer, so no session state
 * crosses from one test to another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Diarizer/Sortformer/SortformerDiarizer.h"
#include "Diarizer/Sortformer/SortformerError.h"
#include "Diarizer/Sortformer/SortformerFeatureLoader.h"
#include "LogLines.h"
#include "Shared/Audio/AudioConverter.h"
#include "SortformerTestModels.h"
#include "audio/TestAudio.h"
#include "dispatch/Task.h"
#include "foundation/TemporaryDirectory.h"
#include "platform/CancellationToken.h"

namespace sortformer_diarizer_test {
namespace {

namespace fs = std::filesystem;
using drovan::DiarizerTimelineConfig;
using drovan::SortformerConfig;
using drovan::SortformerDiarizer;
using drovan::SortformerError;
using drovan::SortformerFeatureLoader;
using sortformertest::kToneA;
using sortformertest::kToneB;
using test_support::audio::makeSilence;
using test_support::audio::makeTone;

// Has to equal the category the diarizer logs under. With a wrong name the lookups would find
// nothing, and a check that a message is absent would pass for no reason.
constexpr const char* kCategory = "SortformerDiarizerPipeline";

// Made at 16 000 Hz, the rate the diarizer reports as its target, so sample counts convert
// directly: 1280 samples are one model frame and 7680 are a core of 6.
std::vector<float> tone(double frequency, std::size_t samples) {
  return makeTone(frequency, 16000, samples, 0.5f);
}
std::vector<float> joined(std::vector<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Shares one folder of model bundles across the suite, so they are written once. Tests read the
// bundles and must not change them.
class SortformerDiarizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new foundation::TemporaryDirectory();
    sortformertest::writeStreamingModel(folder_->path() / "Streaming.mlmodelc");
    sortformertest::StreamingModelOptions lying;
    // This model claims two more frames than it has embeddings for, which the diarizer must
    // detect.
    lying.extraReportedFrames = 2;
    sortformertest::writeStreamingModel(folder_->path() / "Lying.mlmodelc", lying);
    sortformertest::StreamingModelOptions other;
    // Metadata of a geometry with a FIFO of 188, where the default configuration used by ready()
    // has 40.
    other.metadata = {{"chunk_len", "6"},
                      {"chunk_left_context", "1"},
                      {"chunk_right_context", "7"},
                      {"fifo_len", "188"},
                      {"spkcache_len", "188"}};
    sortformertest::writeStreamingModel(folder_->path() / "Balanced.mlmodelc", other);
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path model(const char* name) { return folder_->path() / name; }

  // Returns a diarizer with its model loaded and no audio yet. The configuration is the default
  // one whichever bundle is named, which is how a mismatch can be provoked.
  std::unique_ptr<SortformerDiarizer> ready(const char* name = "Streaming.mlmodelc") {
    auto diarizer = std::make_unique<SortformerDiarizer>(
        SortformerConfig::defaultConfig(), DiarizerTimelineConfig::sortformerDefault());
    diarizer->initialize(model(name), coreml::MLComputeUnits::cpuOnly);
    return diarizer;
  }

 private:
  static foundation::TemporaryDirectory* folder_;
};
foundation::TemporaryDirectory* SortformerDiarizerTest::folder_ = nullptr;

TEST(SortformerFeatureLoader, ChunkGeometry) {
  SortformerFeatureLoader loader(SortformerConfig::defaultConfig(),
                                 std::vector<float>(160000, 0.01f));
  EXPECT_EQ(loader.featLength(), 1001);
  // A chunk advances by its core of 48 mel frames, so 1001 frames need 20 full cores (960 frames)
  // and a last one of 41.
  EXPECT_EQ(loader.numChunks(), 21);
  std::vector<SortformerFeatureLoader::Chunk> chunks;
  while (auto chunk = loader.next()) chunks.push_back(*chunk);
  ASSERT_EQ(chunks.size(), 21u);
  // The first chunk has no left context: 48 core frames plus 56 of right context make 104, with
  // 128 values per mel frame.
  EXPECT_EQ(chunks[0].chunkFeatures.size(), 104u * 128);
  EXPECT_EQ(chunks[0].leftOffset, 0);
  EXPECT_EQ(chunks[0].rightOffset, 56);
  EXPECT_EQ(chunks[1].chunkLength, 112);
  EXPECT_EQ(chunks[1].leftOffset, 8);
  // The second core starts at mel frame 48 and its left context reaches 8 frames back, so the
  // first row of the chunk must equal row 40 of the whole sequence.
  EXPECT_EQ(
      std::vector<float>(chunks[1].chunkFeatures.begin(), chunks[1].chunkFeatures.begin() + 128),
      std::vector<float>(loader.featSeq().begin() + 40 * 128, loader.featSeq().begin() + 41 * 128));
  EXPECT_EQ(chunks[20].chunkLength, 49);  // a core of 41 with 8 frames of left context
  EXPECT_EQ(chunks[20].rightOffset, 0);
  EXPECT_FALSE(loader.next());

  SortformerFeatureLoader empty(SortformerConfig::defaultConfig(), std::vector<float>{});
  EXPECT_EQ(empty.featLength(), 0);
  EXPECT_EQ(empty.numChunks(), 0);
  EXPECT_FALSE(empty.next());
  SortformerFeatureLoader shortOne(SortformerConfig::defaultConfig(),
                                   std::vector<float>(3000, 0.1f));
  const auto only = shortOne.next();
  ASSERT_TRUE(only);
  // Shorter than one core, so it becomes a single chunk with no context on either side.
  EXPECT_EQ(only->chunkLength, 20);
  EXPECT_EQ(only->leftOffset + only->rightOffset, 0);
}

TEST_F(SortformerDiarizerTest, NeedsAModelAndReportsItsGeometry) {
  // Asks the timeline for 2 speakers and 0.1 s frames. The model's 4 slots and its own frame rate
  // are what must be reported.
  SortformerDiarizer diarizer(SortformerConfig::defaultConfig(),
                              DiarizerTimelineConfig::defaultConfig(2, 0.1f));
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_EQ(diarizer.timeline()->speakerCapacity(), 4);  // the model's slots win
  EXPECT_EQ(diarizer.targetSampleRate(), 16000);
  EXPECT_DOUBLE_EQ(*diarizer.modelFrameHz(), 12.50000027939678);
  diarizer.addAudio(tone(kToneA, 20000));  // adding needs no model
  EXPECT_THROW(diarizer.process(), SortformerError);
  EXPECT_THROW(diarizer.finalizeSession(), SortformerError);
  try {
    // Even with no samples to process, the missing model is what gets reported.
    diarizer.processComplete(std::vector<float>{});
    FAIL();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.errorCase(), SortformerError::Case::notInitialized);
  }
}

TEST_F(SortformerDiarizerTest, FirstChunkAfterOneCoreAndRightContext) {
  auto diarizer = ready();
  // One sample short of the 16 680 the first chunk needs; the single sample passed to process()
  // next completes it.
  diarizer->addAudio(tone(kToneA, 16679));
  EXPECT_FALSE(diarizer->process());
  const auto update = diarizer->process(std::vector<float>{0.1f});
  ASSERT_TRUE(update);
  EXPECT_EQ(update->chunkResult.startFrame, 0);
  EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
  // The 7 tentative frames are the right context. They are not counted as processed, since the
  // next chunk covers them again.
  EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
  EXPECT_EQ(diarizer->numFramesProcessed(), 6);
  ASSERT_EQ(update->tentativeSegments.size(), 1u);
  EXPECT_EQ(update->tentativeSegments[0].speakerIndex, 0);
  // One more chunk for every further 7 680 samples.
  EXPECT_FALSE(diarizer->process(tone(kToneA, 7679)));
  EXPECT_TRUE(diarizer->process(tone(kToneA, 1)));
  EXPECT_EQ(diarizer->numFramesProcessed(), 12);
}

TEST_F(SortformerDiarizerTest, FinalizingRunsTheRestWithoutRightContext) {
  auto diarizer = ready();
  diarizertest::LogLines log;
  diarizer->addAudio(tone(kToneB, 16000));
  const auto update = diarizer->finalizeSession();
  ASSERT_TRUE(update);
  // Three chunks: 6 + 6 + 1 model frames, the last without right context.
  EXPECT_EQ(diarizer->numFramesProcessed(), 13);
  const auto timeline = diarizer->timeline();
  EXPECT_EQ(timeline->numFinalizedFrames(), 13);
  EXPECT_EQ(timeline->numTentativeFrames(), 0);
  ASSERT_TRUE(timeline->speakers().count(1));
  EXPECT_EQ(timeline->speakers().at(1)->tentativeSegmentCount(), 0);
  EXPECT_EQ(timeline->speakers().at(1)->finalizedSegmentCount(), 1);
  // The session is already closed, so a second call has nothing to return.
  EXPECT_FALSE(diarizer->finalizeSession());
  EXPECT_FALSE(diarizer->process());

  for (int i = 0; i < 3; ++i) diarizer->addAudio(tone(kToneA, 20000));
  // Enough audio for another chunk, yet nothing runs. Four late additions, three here in the loop
  // and one through process(), must produce the warning once, not four times.
  EXPECT_FALSE(diarizer->process(tone(kToneA, 20000)));
  const auto warnings = log.of(kCategory);
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                       "Audio added after finalizeSession is ignored; call reset() to start a new "
                       "session"),
            1);
  EXPECT_EQ(timeline->numFinalizedFrames(), 13);

  diarizer->reset();
  EXPECT_FALSE(diarizer->finalizeSession());  // nothing at all: still finalizes
  // This handle was taken before the reset, so the check proves that reset() empties the timeline
  // callers already hold.
  EXPECT_FALSE(timeline->hasSegments());
}

// Streaming in pieces of any size, then finalizing, runs the chunks processComplete runs.
TEST_F(SortformerDiarizerTest, StreamingMatchesTheWholeRecording) {
  const auto audio = joined({tone(kToneA, 40000), makeSilence(30000), tone(kToneB, 50000),
                             makeSilence(20000), tone(kToneA, 20000)});
  auto whole = ready();
  std::vector<std::vector<std::int64_t>> progress;
  const auto wholeTimeline =
      whole->processComplete(audio, std::nullopt, std::nullopt, true,
                             [&](std::int64_t done, std::int64_t total, std::int64_t chunks) {
                               progress.push_back({done, total, chunks});
                             });
  ASSERT_EQ(progress.size(), 21u);  // 10 s
  // Progress is counted in samples, one core of 7680 per chunk, and is capped at the total: 21 ×
  // 7680 would be 161 280, but the last report says 160 000.
  EXPECT_EQ(progress[0], (std::vector<std::int64_t>{7680, 160000, 1}));
  EXPECT_EQ(progress[19], (std::vector<std::int64_t>{153600, 160000, 20}));
  EXPECT_EQ(progress[20], (std::vector<std::int64_t>{160000, 160000, 21}));
  const auto expected = wholeTimeline->finalizedPredictions();

  auto streamed = ready();
  // A fixed seed keeps the piece sizes the same from run to run. They range from 1 to 9000
  // samples, so a piece may complete a chunk or leave it waiting for more.
  std::mt19937 random(7);
  std::size_t at = 0;
  while (at < audio.size()) {
    const std::size_t piece = std::min<std::size_t>(random() % 9000 + 1, audio.size() - at);
    streamed->process(std::vector<float>(audio.begin() + at, audio.begin() + at + piece));
    at += piece;
  }
  streamed->finalizeSession();
  const auto got = streamed->timeline()->finalizedPredictions();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_EQ(streamed->numFramesProcessed(), whole->numFramesProcessed());
  // Compared with a tolerance, because features computed piece by piece need not match those of
  // the whole recording bit for bit.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-3f) << i;
  // Both found the three turns in the same slots.
  for (const auto& timeline : {wholeTimeline, streamed->timeline()}) {
    const auto speakers = timeline->speakers();
    // kToneA sounds at the start and again at the end, with kToneB between, so slot 0 has two
    // separate segments.
    EXPECT_EQ(speakers.at(0)->finalizedSegmentCount(), 2);
    EXPECT_EQ(speakers.at(1)->finalizedSegmentCount(), 1);
  }
}

TEST_F(SortformerDiarizerTest, OutputsThatDoNotFitAreInferenceFailures) {
  auto diarizer = ready("Lying.mlmodelc");
  try {
    // Exactly the samples needed for one chunk, so the model does run and it is the check of its
    // outputs that throws.
    diarizer->process(tone(kToneA, 16680));
    FAIL() << "more frames than embeddings were accepted";
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.errorCase(), SortformerError::Case::inferenceFailed);
  }
  // A failed chunk must leave no trace: the frame count and the timeline stay as they were.
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
  EXPECT_FALSE(diarizer->timeline()->hasSegments());
}

TEST_F(SortformerDiarizerTest, ConfigurationMismatchIsLoggedAndCancellationStopsARun) {
  // Created before ready(), because the mismatch is reported while the model is being initialised.
  diarizertest::LogLines log;
  auto diarizer = ready("Balanced.mlmodelc");
  const auto errors = log.of(kCategory);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                         [](const std::string& line) {
                           return line.find(
                                      "vs model(chunkLen=6, leftCtx=1, rightCtx=7, "
                                      "fifoLen=188, spkcacheLen=188)") != std::string::npos;
                         }),
            errors.end());

  platform::CancellationToken token;
  // Cancelled before the work starts and made current by the scope below. The 20 000 samples would
  // fill a chunk, so without the cancellation process() would return an update instead of
  // throwing.
  token.cancel();
  dispatch::CurrentTaskScope scope(token);
  EXPECT_THROW(diarizer->process(tone(kToneA, 20000)), platform::CancellationError);
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);
}

TEST_F(SortformerDiarizerTest, EnrolmentNamesSlotsAndKeepsThePrimedState) {
  auto diarizer = ready();
  diarizertest::LogLines log;
  // One sample below the smallest accepted length; 16 368 samples pass just below.
  EXPECT_FALSE(diarizer->enrollSpeaker(tone(kToneA, 16367), std::nullopt, "Ada", false));
  EXPECT_TRUE(log.contains(kCategory,
                           "Failed to enroll speaker named 'Ada': not enough audio was provided. "
                           "Please provide at least 1.04 seconds of speech."));
  const auto ada = diarizer->enrollSpeaker(tone(kToneA, 16368), std::nullopt, "Ada", false);
  ASSERT_TRUE(ada);
  EXPECT_EQ(ada->index(), 0);
  EXPECT_EQ(ada->name(), "Ada");
  const auto bob = diarizer->enrollSpeaker(tone(kToneB, 24000), std::nullopt, "Bob", false);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->index(), 1);
  EXPECT_EQ(diarizer->timeline()->speakers().size(), 2u);
  // Enrolment leaves names and model state behind, but no segments and no processed frames, so the
  // session's time still starts at 0.
  EXPECT_FALSE(diarizer->timeline()->hasSegments());
  EXPECT_EQ(diarizer->numFramesProcessed(), 0);

  // The same voice as Ada's again: refused without overwriting, renamed with it.
  EXPECT_FALSE(diarizer->enrollSpeaker(tone(kToneA, 24000), std::nullopt, "Cy", false));
  EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), "Ada");
  EXPECT_TRUE(log.contains(kCategory,
                           "Failed to enroll speaker named 'Cy': diarizer matched existing speaker "
                           "'Ada' at index 0 and overwritingAssignedSpeakerName=false"));
  // With overwriting allowed, slot 0 keeps its voice and index and just takes the new name.
  const auto cy = diarizer->enrollSpeaker(tone(kToneA, 24000), std::nullopt, "Cy", true);
  ASSERT_TRUE(cy);
  EXPECT_EQ(cy->index(), 0);
  EXPECT_EQ(diarizer->timeline()->speakers().at(0)->name(), "Cy");

  // Silence: nothing enrolled, but its frames stay in the FIFO.
  log.clear();
  const auto fifoBefore = diarizer->state().fifoLength;
  EXPECT_FALSE(diarizer->enrollSpeaker(makeSilence(20000), std::nullopt, std::nullopt, false));
  EXPECT_TRUE(
      log.contains(kCategory, "Failed to enroll speaker (no name) because no speech detected"));
  // Both lengths are added because frames popped from a full FIFO move into the speaker cache, so
  // the FIFO alone might not grow.
  EXPECT_GT(diarizer->state().fifoLength + diarizer->state().spkcacheLength, fifoBefore);
  // The log was cleared before the silent attempt, so successes from the earlier enrolments don't
  // count here. rfind() from position 0 matches a prefix only.
  for (const auto& line : log.of(kCategory))
    EXPECT_EQ(line.rfind("Enrolled speaker", 0), std::string::npos);

  // A whole recording right after enrolling keeps the named speakers and the primed cache.
  const auto timeline =
      diarizer->processComplete(joined({tone(kToneA, 32000), tone(kToneB, 32000)}));
  const auto speakers = timeline->speakers();
  EXPECT_EQ(speakers.at(0)->name(), "Cy");
  EXPECT_EQ(speakers.at(1)->name(), "Bob");
  EXPECT_EQ(speakers.at(1)->finalizedSegmentCount(), 1);
  // After streaming, a whole recording starts afresh: no names survive.
  diarizer->process(tone(kToneA, 20000));
  const auto fresh = diarizer->processComplete(tone(kToneB, 32000));
  for (const auto& [slot, speaker] : fresh->speakers()) EXPECT_FALSE(speaker->name()) << slot;
}

TEST_F(SortformerDiarizerTest, ConvertsAudioAtOtherRates) {
  foundation::TemporaryDirectory temp;
  const auto file = temp.path() / "tone.wav";
  // Three seconds at 22 050 Hz are 66 150 samples. Read as 16 000 Hz they would last about 4.1 s,
  // far outside the tolerance checked below.
  test_support::audio::run("sox -n -r 22050 -c 1 -b 16 " +
                           test_support::audio::shellQuote(file.string()) +
                           " synth 3 sine 2000 vol 0.5");
  auto diarizer = ready();
  const auto timeline = diarizer->processComplete(file);
  ASSERT_TRUE(timeline->speakers().count(1));
  const auto segments = timeline->speakers().at(1)->finalizedSegments();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_NEAR(segments[0].duration(), 3.0f, 0.25f);

  const auto high = temp.path() / "high.wav";
  test_support::audio::run("sox -n -r 44100 -c 1 -b 16 " +
                           test_support::audio::shellQuote(high.string()) +
                           " synth 2 sine 400 vol 0.5");
  // Loaded at the file's own 44 100 Hz, so the conversion is left to addAudio(). If the rate
  // passed there were ignored, the 88 200 samples would count as about 5.5 s of speech instead of
  // 2.
  const auto samples = drovan::AudioConverter::withSampleRate(44100).resampleAudioFile(high);
  diarizer->reset();
  diarizer->addAudio(samples, 44100.0);
  diarizer->finalizeSession();
  ASSERT_TRUE(diarizer->timeline()->speakers().count(0));
  EXPECT_NEAR(diarizer->timeline()->speakers().at(0)->finalizedSpeechDuration(), 2.0f, 0.25f);
}

}  // namespace
}  // namespace sortformer_diarizer_test
