/*
 * Runs speaker diarization end to end on synthetic tones: sox renders two sines as speakers A and
 * B, small generated models turn the tones into classes and embeddings, and DiarizerManager
 * returns timed segments with speaker ids. The fixture makes the models and a 25 s recording once;
 * its tests cut spans from that recording and use their own managers, so no speaker ids leak
 * between tests. A manager must be initialized before it diarizes, and its known speakers persist
 * from run to run. The two closing tests use neither models nor recordings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Diarizer/Chunked/DiarizerError.h"
#include "Diarizer/Chunked/DiarizerManager.h"
#include "DiarizerTestModels.h"
#include "Shared/Audio/AudioConverter.h"
#include "audio/TestAudio.h"

namespace diarizer_manager_test {
namespace {

namespace fs = std::filesystem;
using diarizertest::OutputFault;
using drovan::DiarizerConfig;
using drovan::DiarizerError;
using drovan::DiarizerManager;
using drovan::DiarizerModels;
using drovan::EmbeddingExtractor;
using test_support::audio::TempDir;

// The two "speakers" as sox makes them: sines of amplitude 0.5 at 16 kHz.
std::vector<float> soxSpeakers(const fs::path& dir, const std::string& pattern,
                               int sampleRate = 16000) {
  // pattern: letters A/B, each one second.
  std::string files;
  int index = 0;
  for (char c : pattern) {
    const auto file = dir / ("part" + std::to_string(index++) + ".wav");
    // These frequencies must match the tones the test models project onto, otherwise the
    // segmentation would see silence. Each part is exactly one second, 16 000 samples at the
    // default rate.
    test_support::audio::run("sox -n -r " + std::to_string(sampleRate) + " -c 1 -b 16 " +
                             test_support::audio::shellQuote(file.string()) + " synth 1 sine " +
                             (c == 'A' ? "400" : "2000") + " vol 0.5");
    files += " " + test_support::audio::shellQuote(file.string());
  }
  const auto out = dir / "speakers.wav";
  // Given several inputs, sox joins them end to end, so the order of the arguments is the order of
  // the speakers.
  test_support::audio::run("sox" + files + " " + test_support::audio::shellQuote(out.string()));
  if (sampleRate != 16000) {
    // Read the samples as they are, without conversion to 16 kHz.
    return drovan::AudioConverter::withSampleRate(sampleRate).resampleAudioFile(out);
  }
  return drovan::AudioConverter().resampleAudioFile(out);
}

class DiarizerManagerTest : public ::testing::Test {
 protected:
  // dir_ has to be set first, because both model paths and the folder for the audio parts are
  // derived from it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    diarizertest::writeSegmentation(segmentationPath());
    diarizertest::writeEmbedding(embeddingPath());
    // 8 + 9 + 8 = 25 s. The changes at 8 s and 17 s fall inside 10 s chunks, so the first two
    // chunks hold both speakers and the third holds only A.
    abaSamples_ = new std::vector<float>(
        soxSpeakers(dir_->path(), std::string(8, 'A') + std::string(9, 'B') + std::string(8, 'A')));
  }
  static void TearDownTestSuite() {
    delete abaSamples_;
    delete dir_;
  }
  static fs::path segmentationPath() { return dir_->path() / "pyannote_segmentation.mlmodelc"; }
  static fs::path embeddingPath() { return dir_->path() / "wespeaker_v2.mlmodelc"; }
  static DiarizerModels models() {
    return DiarizerModels::load(segmentationPath(), embeddingPath());
  }
  // Loads fresh models for each manager and returns it by value, so a test can change its speakers
  // without affecting another.
  static DiarizerManager ready(const DiarizerConfig& config = DiarizerConfig::defaultConfig()) {
    DiarizerManager manager(config);
    manager.initialize(models());
    return manager;
  }
  static const std::vector<float>& aba() { return *abaSamples_; }

  static TempDir* dir_;
  static std::vector<float>* abaSamples_;
};

// Null until SetUpTestSuite has run, so models() and aba() may be called only from inside the
// suite's tests.
TempDir* DiarizerManagerTest::dir_ = nullptr;
std::vector<float>* DiarizerManagerTest::abaSamples_ = nullptr;

TEST_F(DiarizerManagerTest, AbaRecordingInThreeChunks) {
  ASSERT_EQ(aba().size(), 400000u);
  DiarizerConfig config;
  config.exposeChunkEmbeddings = true;
  auto manager = ready(config);
  std::vector<double> progress;
  const auto result =
      manager.performCompleteDiarization(aba(), 16000, 0, [&](double p) { progress.push_back(p); });
  // Progress measures the start of the next chunk against the whole length, capped at 1: 10/25,
  // 20/25, then 30/25 cut to 1. The last 1.0 is the closing report after the loop, which is why it
  // appears twice.
  EXPECT_EQ(progress, (std::vector<double>{0.4, 0.8, 1.0, 1.0}));

  struct Expected {
    const char* speaker;
    float start, end;
  };
  // A chunk's frames cover its first 589 × 0.016875 = 9.939375 s.
  const Expected expected[] = {
      {"1", 0, 8}, {"2", 8, 9.939375f}, {"2", 10, 17}, {"1", 17, 19.939375f}, {"1", 20, 25}};
  ASSERT_EQ(result.segments.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& s = result.segments[i];
    EXPECT_EQ(s.speakerId, expected[i].speaker) << i;
    EXPECT_NEAR(s.startTimeSeconds, expected[i].start, 0.04) << i;
    EXPECT_NEAR(s.endTimeSeconds, expected[i].end, 0.04) << i;
    EXPECT_EQ(s.embedding.size(), 256u);
    // One run per speaker and chunk: the score is the embedding's norm / 10, capped at 1.
    float norm = 0;
    // The test model sums energy over frames, so short turns score low. B's 1.94 s in the first
    // chunk are about 115 frames: 115 × 0.25 × 0.01 = 0.29 in each of 128 entries, a norm near 3.3
    // and a score near 0.33. A's first 8 s exceed the cap.
    for (float x : s.embedding) norm += x * x;
    EXPECT_NEAR(s.qualityScore, std::min(std::sqrt(norm) / 10, 1.0f), 0.02f) << i;
  }
  // Chunks start at 0, 160 000 and 320 000 samples.
  EXPECT_EQ(result.segments[2].startTimeSeconds, 10.0f);
  EXPECT_EQ(result.segments[4].startTimeSeconds, 20.0f);
  EXPECT_EQ(manager.speakerManager.speakerIds(), (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(result.chunkEmbeddings);
  // One embedding per speaker and chunk: 2 + 2 + 1. The fifth therefore belongs to chunk 2, where
  // A alone speaks.
  ASSERT_EQ(result.chunkEmbeddings->size(), 5u);
  EXPECT_EQ((*result.chunkEmbeddings)[4].chunkIndex, 2);
  EXPECT_EQ((*result.chunkEmbeddings)[4].speakerIndex, 0);
  EXPECT_FALSE(result.speakerDatabase);
  EXPECT_FALSE(result.timings);
}

TEST_F(DiarizerManagerTest, SecondRunContinuesTheSpeakerIds) {
  auto manager = ready();
  const auto first =
      manager.performCompleteDiarization(std::span(aba()).first(8 * 16000), 16000, 100);
  ASSERT_EQ(first.segments.size(), 1u);
  EXPECT_EQ(first.segments[0].speakerId, "1");
  EXPECT_NEAR(first.segments[0].startTimeSeconds, 100, 1e-4);  // atTime shifts every time
  const auto second =
      manager.performCompleteDiarization(std::span(aba()).subspan(8 * 16000, 9 * 16000));
  ASSERT_FALSE(second.segments.empty());
  EXPECT_EQ(second.segments[0].speakerId, "2");
  // A returns after B in a third call and must get its old id back, not a new one.
  const auto third = manager.performCompleteDiarization(std::span(aba()).first(4 * 16000));
  ASSERT_EQ(third.segments.size(), 1u);
  EXPECT_EQ(third.segments[0].speakerId, "1");
}

TEST_F(DiarizerManagerTest, RefusesOtherSampleRates) {
  TempDir temp;
  const auto samples = soxSpeakers(temp.path(), "AAB", 48000);
  ASSERT_EQ(samples.size(), 3u * 48000);
  auto manager = ready();
  try {
    manager.performCompleteDiarization(samples, 48000);
    FAIL() << "48 kHz audio was diarized";
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.errorCase(), DiarizerError::Case::processingFailed);
    EXPECT_NE(e.description().find("48000"), std::string::npos) << e.description();
  }
  // The refusal has to come before any speaker is registered, leaving the manager's state as it
  // was.
  EXPECT_EQ(manager.speakerManager.speakerCount(), 0u);
}

TEST_F(DiarizerManagerTest, ChunkSettings) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float duration, overlap;
    bool refused;
  };
  // Both values round to whole seconds and their difference is the step. 9.6 and 10.4 both become
  // 10, a step of 0 that would never advance; unrounded, −0.8 would pass as negative. 0.4 rounds
  // to a chunk of 0 s, and 1e30 s exceeds what a 64-bit sample count can hold.
  const Case cases[] = {{10, 10, true},   {9.6f, 10.4f, true}, {nan, 0, true}, {10, inf, true},
                        {1e30f, 0, true}, {0.4f, 0, true},     {10, 15, false}};
  for (const auto& c : cases) {
    DiarizerConfig config;
    config.chunkDuration = c.duration;
    config.chunkOverlap = c.overlap;
    auto manager = ready(config);
    std::vector<double> progress;
    if (c.refused) {
      EXPECT_THROW(manager.performCompleteDiarization(aba(), 16000, 0,
                                                      [&](double p) { progress.push_back(p); }),
                   DiarizerError)
          << c.duration << " " << c.overlap;
      EXPECT_TRUE(progress.empty());
    } else {
      // A negative step processes no chunk.
      const auto result = manager.performCompleteDiarization(
          aba(), 16000, 0, [&](double p) { progress.push_back(p); });
      EXPECT_TRUE(result.segments.empty());
      EXPECT_EQ(progress, std::vector<double>{1.0});
    }
  }
}

TEST_F(DiarizerManagerTest, OverlappingChunksAndRounding) {
  DiarizerConfig config;
  config.chunkDuration = 9.5f;  // 10 s
  config.chunkOverlap = 5;
  auto manager = ready(config);
  std::vector<double> progress;
  const auto result = manager.performCompleteDiarization(
      std::span(aba()).first(20 * 16000), 16000, 0, [&](double p) { progress.push_back(p); });
  // The step is 10 − 5 = 5 s, and progress follows it: 5/20, 10/20, 15/20, 20/20, then the closing
  // 1.0. Measuring chunk ends instead would begin at 0.5.
  EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0, 1.0}));
  // The chunk at 5 s holds A until 8 s and B after it.
  bool startsAtFive = false;
  for (const auto& s : result.segments) startsAtFive |= s.startTimeSeconds == 5.0f;
  EXPECT_TRUE(startsAtFive);
}

TEST_F(DiarizerManagerTest, EmptyAudioAndDebugOutputs) {
  DiarizerConfig config;
  config.exposeChunkEmbeddings = true;
  config.debugMode = true;
  auto manager = ready(config);
  // Alternating signs: orthogonal to both band signatures.
  std::vector<float> alternating(256, 1.0f);
  // A band signature is constant over one half of the 256 entries, so the +1 and −1 terms cancel.
  // The seeded speaker cannot be mistaken for A, and the run below has to create a new id.
  for (std::size_t i = 1; i < 256; i += 2) alternating[i] = -1.0f;
  manager.initializeKnownSpeakers({drovan::Speaker("9", "Nine", alternating)});
  std::vector<double> progress;
  auto result =
      manager.performCompleteDiarization({}, 16000, 0, [&](double p) { progress.push_back(p); });
  EXPECT_EQ(progress, std::vector<double>{1.0});
  EXPECT_TRUE(result.segments.empty());
  ASSERT_TRUE(result.chunkEmbeddings);
  EXPECT_TRUE(result.chunkEmbeddings->empty());
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->count("9"), 1u);
  ASSERT_TRUE(result.timings);
  EXPECT_GE(result.timings->modelCompilationSeconds, 0);

  result = manager.performCompleteDiarization(std::span(aba()).first(3 * 16000));
  ASSERT_EQ(result.segments.size(), 1u);
  EXPECT_EQ(result.segments[0].speakerId, "10");  // after the seeded 9
  EXPECT_GT(result.timings->segmentationSeconds, 0);
}

TEST_F(DiarizerManagerTest, NotInitializedAndCleanup) {
  DiarizerManager manager;
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_THROW(manager.performCompleteDiarization(aba()), DiarizerError);
  EXPECT_THROW(manager.extractSpeakerEmbedding(aba()), DiarizerError);
  manager.initialize(models());
  EXPECT_TRUE(manager.isAvailable());
  const auto embedding = manager.extractSpeakerEmbedding(std::span(aba()).first(16000 * 4));
  ASSERT_EQ(embedding.size(), 256u);
  // 4 s cover about 237 frames, which alone give 237 × 0.25 × 0.01 = 0.59. Repeated over all 589
  // frames the entry reaches about 1.47, so the bound of 1 proves the repetition.
  EXPECT_GT(embedding[0], 1.0f);  // A's band, over all frames (the audio repeats)
  EXPECT_NEAR(embedding[200], 0.0f, 0.01f);
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  try {
    manager.performCompleteDiarization(aba());
    FAIL();
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.description(), "Diarization system not initialized. Call initialize() first.");
  }
}

TEST_F(DiarizerManagerTest, MalformedModelOutputsAreRefused) {
  struct Case {
    bool segmentation;
    OutputFault fault;
  };
  const Case cases[] = {{true, OutputFault::float16},
                        {true, OutputFault::wrongRank},
                        {true, OutputFault::unknownClass},
                        {false, OutputFault::float16},
                        {false, OutputFault::tooShort}};
  for (const auto& c : cases) {
    TempDir temp;
    const auto path = temp.path() / "model.mlmodelc";
    if (c.segmentation) {
      diarizertest::writeSegmentation(path, c.fault);
    } else {
      diarizertest::writeEmbedding(path, c.fault);
    }
    DiarizerManager manager;
    // One model is faulty, the other comes from the fixture. Loading stands outside the try block,
    // so the fault must surface when the output is used.
    manager.initialize(DiarizerModels::load(c.segmentation ? path : segmentationPath(),
                                            c.segmentation ? embeddingPath() : path));
    try {
      manager.performCompleteDiarization(std::span(aba()).first(3 * 16000));
      // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test.
      ADD_FAILURE() << "accepted fault " << static_cast<int>(c.fault);
    } catch (const DiarizerError& e) {
      EXPECT_EQ(e.errorCase(), DiarizerError::Case::processingFailed) << e.description();
    }
  }
}

TEST_F(DiarizerManagerTest, EmbeddingExtractorMasksAndRepetition) {
  EmbeddingExtractor extractor(models().embeddingModel);
  const auto tone = std::span(aba()).first(40000);  // A for 2.5 s
  auto mask = [](int ones, int frames = diarizertest::kFrames) {
    std::vector<float> m(static_cast<std::size_t>(frames), 0.0f);
    std::fill_n(m.begin(), ones, 1.0f);
    return m;
  };
  // 5 and 0 active frames stay below 10: zeros without a prediction.
  const auto e = extractor.getEmbeddings(tone, {mask(5), mask(589), mask(0)}, 10);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0], std::vector<float>(256, 0.0f));
  EXPECT_EQ(e[2], std::vector<float>(256, 0.0f));
  // The audio repeats to fill the window, so all 589 frames carry A's energy (about 0.25 each,
  // spread at 0.01): without repetition only a quarter would.
  EXPECT_NEAR(e[1][0], 589 * 0.25 * 0.01, 0.1);
  // The 147 mask frames the audio covers repeat as well.
  const auto covered = extractor.getEmbeddings(tone, {mask(147)}, 10);
  // 2.5 s of a 10 s window are 589 / 4, or 147 whole frames, and four repeats give back nearly the
  // full mask. Each missing frame would cost only 0.0025, well inside the tolerance.
  EXPECT_NEAR(covered[0][0], e[1][0], 0.05);
  // A mask summing exactly to the threshold runs the model.
  EXPECT_GT(extractor.getEmbeddings(tone, {mask(10)}, 10)[0][0], 0.0f);
  // The masks of one call must share a length, and an empty mask is refused even with a threshold
  // of 0. No masks at all is valid and gives no embeddings.
  EXPECT_THROW(extractor.getEmbeddings(tone, {mask(20), mask(20, 100)}, 10), DiarizerError);
  EXPECT_THROW(extractor.getEmbeddings(tone, {std::vector<float>{}}, 0), DiarizerError);
  EXPECT_TRUE(extractor.getEmbeddings(tone, {}, 10).empty());
}

TEST(AudioValidationTest, Issues) {
  const drovan::AudioValidation v;
  struct Case {
    std::vector<float> samples;
    float duration;
    std::vector<std::string> issues;
  };
  // Issues accumulate in a fixed order, which the vector comparison checks too: empty audio
  // reports all three.
  const Case cases[] = {
      {std::vector<float>(8000, 0.5f), 0.5f, {"Audio too short (minimum 1 second)"}},
      {{}, 0, {"Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"}},
      {std::vector<float>(32000, 0.0f), 2.0f, {"Audio too quiet or silent"}},
      {std::vector<float>(32000, 0.2f), 2.0f, {}},
  };
  for (const auto& c : cases) {
    const auto r = v.validateAudio(c.samples);
    EXPECT_EQ(r.durationSeconds, c.duration);
    EXPECT_EQ(r.issues, c.issues);
    EXPECT_EQ(r.isValid, c.issues.empty());
  }
  // Over 256 equal entries the norm is 16 times the value: 0.16 is accepted and 0.08 is not. A
  // single NaN among good values is enough for a refusal.
  EXPECT_TRUE(v.validateEmbedding(std::vector<float>(256, 0.01f)));
  EXPECT_FALSE(v.validateEmbedding(std::vector<float>(256, 0.005f)));
  auto withNan = std::vector<float>(256, 1.0f);
  withNan[4] = std::nanf("");
  EXPECT_FALSE(v.validateEmbedding(withNan));
}

TEST(DiarizerConfigTest, DefaultsAndErrorTexts) {
  // The values are positional, so inserting or reordering a field of DiarizerConfig shifts the
  // meaning of those after it.
  const DiarizerConfig expected{0.7f, 1.0f, 2.0f, 0.5f, -1, 10, false, 10, 0, false};
  EXPECT_EQ(DiarizerConfig::defaultConfig(), expected);
  EXPECT_EQ(DiarizerError::processingFailed("abc").description(), "Processing failed: abc");
  EXPECT_EQ(DiarizerError::processingFailed("").description(), "Processing failed: ");
  EXPECT_EQ(DiarizerError::modelDownloadFailed().description(),
            "Failed to download required models.");
}

}  // namespace
}  // namespace diarizer_manager_test
