/*
 * Runs the extractor's whole embedding path, from audio and segmentation to 256-value embeddings
 * and their 128-value PLDA projections, on tiny windows of 1000 samples. A helper builds
 * segmentation by hand, so no segmentation model is involved. The tests check batching over many
 * windows, the need for a PLDA transform, and that an error raised while pulling segmentation ends
 * the run.
 */
#include <gtest/gtest.h>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "DiarizerTestModels.h"
#include "LogLines.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "foundation/TemporaryDirectory.h"

namespace offline_embedding_stream_test {
namespace {

using diarizertest::LogLines;
using drovan::OfflineDiarizationError;
using drovan::OfflineDiarizerConfig;
using drovan::OfflineEmbeddingExtractor;
using drovan::PLDATransform;
using drovan::SegmentationOutput;

constexpr int kWindow = 1000;
constexpr int kFrames = 20;

// Loads the three models from a folder kept for the length of the test, and adapts the default
// configuration to the small window.
struct Fixture {
  foundation::TemporaryDirectory temp;
  std::shared_ptr<coreml::MLModel> fbank, embedding, plda;
  OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig();
  Fixture() {
    diarizertest::writeOfflineFbank(temp.path() / "FBank.mlmodelc", kWindow);
    diarizertest::writeOfflineEmbedding(temp.path() / "Embedding.mlmodelc", kWindow / 5, kFrames);
    diarizertest::writePldaRho(temp.path() / "PldaRho.mlmodelc");
    fbank = coreml::MLModel::load(temp.path() / "FBank.mlmodelc");
    embedding = coreml::MLModel::load(temp.path() / "Embedding.mlmodelc");
    plda = coreml::MLModel::load(temp.path() / "PldaRho.mlmodelc");
    // 1000 samples at 16 kHz is 0.0625 s; the configured duration has to agree with the window
    // length the models were written for.
    config.segmentation.windowDurationSeconds = kWindow / 16000.0;
    // A whole window lasts only 62.5 ms, so any usual minimum speech length could discard every
    // segment; zero keeps them all.
    config.embedding.minSegmentDurationSeconds = 0;
  }
};

// `windows` windows every 200 samples, slot 0 speaking in every frame.
SegmentationOutput segmentation(int windows) {
  SegmentationOutput s;
  s.numChunks = windows;
  s.numFrames = kFrames;
  s.frameDuration = kWindow / 16000.0 / kFrames;
  for (int k = 0; k < windows; ++k) {
    // Offsets are in seconds: window 3 starts at sample 600, which is 0.0375 s.
    s.chunkOffsets.push_back(k * 200 / 16000.0);
    // One row per frame with a weight for each of three speaker slots; slots 1 and 2 stay silent
    // and must yield no embeddings.
    s.speakerWeights.push_back(std::vector<std::vector<float>>(kFrames, {1, 0, 0}));
    // Each window gets an empty entry, which keeps this list as long as the others.
    s.logProbs.emplace_back();
  }
  return s;
}

TEST(OfflineEmbeddingStreamTest, SeventyWindowsInBatchesOf32) {
  Fixture fx;
  const OfflineEmbeddingExtractor e(fx.fbank, fx.embedding, PLDATransform(fx.plda, {}), fx.config);
  // Created before the extraction so that its summary line is captured.
  LogLines log;
  const auto timed =
      e.extractEmbeddings(std::vector<float>(70 * 200 + 800, 0.25f), segmentation(70));
  ASSERT_EQ(timed.size(), 70u);
  for (int k = 0; k < 70; ++k) {
    const auto& t = timed[static_cast<std::size_t>(k)];
    EXPECT_EQ(t.chunkIndex, k);
    EXPECT_EQ(t.speakerIndex, 0);
    // The end frame is inclusive: 19 for a window of 20 frames.
    EXPECT_EQ(t.endFrame, kFrames - 1);
    ASSERT_EQ(t.rho128.size(), 128u);
    // Twenty frames of weight 1 sum to 20, and the projection model doubles that to 40.
    EXPECT_FLOAT_EQ(t.embedding256[0], kFrames);
    EXPECT_DOUBLE_EQ(t.rho128[0], 2.0 * kFrames);
  }
  bool batches = false;
  for (const auto& line : log.of("OfflineEmbedding")) {
    // 70 windows split into 32, 32 and 6, which makes three batches for each of the two stages.
    batches |= line.find("batches(fbank=3, plda=3)") != std::string::npos;
  }
  EXPECT_TRUE(batches);
}

TEST(OfflineEmbeddingStreamTest, EmbeddingsNeedThePldaTransform) {
  Fixture fx;
  // Building the extractor without the transform is allowed; only the request for embeddings
  // fails.
  const OfflineEmbeddingExtractor e(fx.fbank, fx.embedding, std::nullopt, fx.config);
  try {
    e.extractEmbeddings(std::vector<float>(2000, 0.25f), segmentation(2));
    FAIL();
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.description(), "Model not loaded: PLDA transform");
  }
  // A stream that fails ends the run with its error.
  const OfflineEmbeddingExtractor withPlda(fx.fbank, fx.embedding, PLDATransform(fx.plda, {}),
                                           fx.config);
  const std::vector<float> audio(2000, 0.25f);
  const drovan::ArrayAudioSampleSource source(audio);
  EXPECT_THROW(withPlda.extractEmbeddings(source,
                                          []() -> std::optional<drovan::SegmentationChunk> {
                                            throw OfflineDiarizationError::processingFailed(
                                                "segmentation failed");
                                          }),
               OfflineDiarizationError);
}

}  // namespace
}  // namespace offline_embedding_stream_test
