/*
 * Checks how OfflineEmbeddingExtractor picks a mask per speaker slot from a chunk's frame weights,
 * and when it falls back, skips or reuses an embedding. The fixture writes and loads two tiny
 * models and computes features from constant audio. The tests then pass hand-made activity rows to
 * selectSpeakerMasks and read the records and counters it leaves in an OfflineExtractionRun. A
 * fresh run per scenario keeps the counters apart.
 */
#include <gtest/gtest.h>

#include "Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "DiarizerTestModels.h"
#include "foundation/TemporaryDirectory.h"

namespace speaker_mask_selection_test {
namespace {

using drovan::OfflineChunkBatchInfo;
using drovan::OfflineDiarizerConfig;
using drovan::OfflineEmbeddingExtractor;
using drovan::OfflineExtractionRun;
using Rows = std::vector<std::vector<float>>;

constexpr int kSamples = 1000;
constexpr int kWeightFrames = 20;

// The temporary directory is declared first and so destroyed last, which keeps the model files in
// place until the loaded models are gone.
struct Fixture {
  foundation::TemporaryDirectory temp;
  std::shared_ptr<coreml::MLModel> fbank, embedding;
  std::shared_ptr<coreml::MLMultiArray> features;
  Fixture() {
    diarizertest::writeOfflineFbank(temp.path() / "FBank.mlmodelc", kSamples);
    diarizertest::writeOfflineEmbedding(temp.path() / "Embedding.mlmodelc", kSamples / 5,
                                        kWeightFrames);
    fbank = coreml::MLModel::load(temp.path() / "FBank.mlmodelc");
    embedding = coreml::MLModel::load(temp.path() / "Embedding.mlmodelc");
  }
  // Also fills features as a side effect, so it has to be called once before a test passes
  // fx.features on.
  OfflineEmbeddingExtractor extractor(OfflineDiarizerConfig config = {}) {
    OfflineEmbeddingExtractor e(fbank, embedding, std::nullopt, config);
    const std::vector<float> audio(kSamples, 0.25f);
    features = e.runFbank(e.makeAudioArray(audio.data(), kSamples));
    return e;
  }
};

// `frames` rows of three slots, slot s active (1.0) on [from[s], to[s]).
Rows slots(int frames, std::vector<std::pair<int, int>> ranges) {
  // Slots without a range stay silent. Each row has three entries, so at most three ranges may be
  // given, and their ends must not exceed the frame count.
  Rows rows(static_cast<std::size_t>(frames), std::vector<float>(3, 0.0f));
  for (std::size_t s = 0; s < ranges.size(); ++s) {
    for (int f = ranges[s].first; f < ranges[s].second; ++f)
      rows[static_cast<std::size_t>(f)][s] = 1;
  }
  return rows;
}

TEST(SpeakerMaskSelectionTest, FrameRangeTimesAndResampling) {
  Fixture fx;
  const auto e = fx.extractor();
  OfflineExtractionRun run;
  // With the chunk at 4.0 s and frames of 0.0625 s, frame 16 starts at 4 + 1 = 5 s. The end frame
  // 47 is inclusive, while the end time is where that frame stops: 4 + 48 * 0.0625 = 7 s.
  const OfflineChunkBatchInfo info{3, 4.0, 0.0625, slots(64, {{16, 48}})};
  e.selectSpeakerMasks(info, fx.features, run);
  ASSERT_EQ(run.pendingRecords.size(), 1u);
  const auto& p = run.pendingRecords[0];
  EXPECT_EQ(p.chunkIndex, 3);
  EXPECT_EQ(p.speakerIndex, 0);
  EXPECT_EQ(p.startFrame, 16);
  EXPECT_EQ(p.endFrame, 47);
  EXPECT_DOUBLE_EQ(p.startTime, 5.0);
  EXPECT_DOUBLE_EQ(p.endTime, 7.0);
  // The model saw the mask resampled to its 20 frames: the embedding is their sum.
  EXPECT_NEAR(run.pendingEmbeddings[0][0], 32.0f * 20 / 64, 0.6f);
  // All three slots are evaluated, and the two silent ones count as empty masks.
  EXPECT_EQ(run.evaluations, 3);
  EXPECT_EQ(run.emptyMasks, 2);
  EXPECT_EQ(run.validEmbeddings, 1);
}

TEST(SpeakerMaskSelectionTest, CleanShareFallbackAndOverlap) {
  Fixture fx;
  const auto e = fx.extractor();
  // 117.7 of 589 frames is below the 0.2 share (117.8): no embedding, though above minFrames.
  Rows rows = slots(589, {{0, 117}});
  rows[117][0] = 0.7f;
  OfflineExtractionRun run;
  e.selectSpeakerMasks({0, 0, 0.017, rows}, fx.features, run);
  EXPECT_TRUE(run.pendingRecords.empty());
  // The slot that missed the share is counted as empty, together with the two silent ones.
  EXPECT_EQ(run.emptyMasks, 3);

  // 20 frames of 0.1 s (minFrames 10): slot 0 speaks 12 frames, 7 of them over slot 1, so 5
  // clean frames: enough for the share (4) but not for minFrames, so the full mask is used.
  // Slot 1 speaks only in overlap: nothing clean, no embedding.
  rows = slots(20, {{0, 12}, {5, 12}});
  OfflineExtractionRun fallback;
  e.selectSpeakerMasks({1, 0, 0.1, rows}, fx.features, fallback);
  ASSERT_EQ(fallback.pendingRecords.size(), 1u);
  EXPECT_EQ(fallback.fallbackMasks, 1);
  std::vector<float> full(20, 0.0f);
  std::fill_n(full.begin(), 12, 1.0f);
  EXPECT_EQ(fallback.pendingRecords[0].frameWeights, full);

  // Weights of 0.5 and 0.002 overlap; 0.001 does not count as active.
  rows = slots(20, {{0, 20}});
  rows[0][1] = 0.002f;
  rows[1][1] = 0.001f;
  OfflineExtractionRun overlap;
  auto config = OfflineDiarizerConfig::defaultConfig();
  // At 0.1 s per frame this lowers the minimum to one frame. The 19 clean frames of slot 0 pass
  // it, so the record holds the clean mask, which starts at frame 1, and not the full one.
  config.embedding.minSegmentDurationSeconds = 0.1;
  fx.extractor(config).selectSpeakerMasks({2, 0, 0.1, rows}, fx.features, overlap);
  ASSERT_EQ(overlap.pendingRecords.size(), 1u);
  EXPECT_EQ(overlap.pendingRecords[0].frameWeights[0], 0.0f);
  EXPECT_EQ(overlap.pendingRecords[0].frameWeights[1], 1.0f);
  EXPECT_EQ(overlap.pendingRecords[0].startFrame, 1);
}

TEST(SpeakerMaskSelectionTest, SkipStrategyReusesWithinTheCache) {
  Fixture fx;
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.embedding.skipStrategy =
      OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.95f);
  const auto e = fx.extractor(config);
  OfflineExtractionRun run;
  int flushes = 0;
  run.pldaBatchSize = 2;
  // Emptying both lists mimics a consumer that takes the batch, so the next batch would start from
  // nothing.
  run.flush = [&] {
    ++flushes;
    run.pendingEmbeddings.clear();
    run.pendingRecords.clear();
  };
  auto first = slots(20, {{0, 20}});
  auto second = first;
  // The similarity is 19.5 / sqrt(20 * 19.25), about 0.994, which clears the 0.95 limit.
  second[0][0] = 0.5f;  // cosine similarity above 0.97
  e.selectSpeakerMasks({0, 0, 0.1, first}, fx.features, run);
  e.selectSpeakerMasks({1, 2, 0.1, second}, fx.features, run);
  EXPECT_EQ(run.skipped, 1);
  // The reused embedding still counts towards the batch of 2, so the second chunk triggers the
  // flush, and a hit adds no second cache entry.
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(run.maskCache.size(), 1u);

  OfflineExtractionRun none;
  // Without a skip strategy in the configuration, masks are not cached.
  fx.extractor().selectSpeakerMasks({0, 0, 0.1, first}, fx.features, none);
  EXPECT_TRUE(none.maskCache.empty());
  // Empty rows: nothing at all.
  OfflineExtractionRun empty;
  fx.extractor().selectSpeakerMasks({0, 0, 0.1, Rows(5)}, fx.features, empty);
  EXPECT_EQ(empty.evaluations, 0);
}

}  // namespace
}  // namespace speaker_mask_selection_test
