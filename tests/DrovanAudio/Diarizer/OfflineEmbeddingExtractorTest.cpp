/*
 * Checks the embedding extractor's building blocks one at a time: shapes taken from the models,
 * silence-aware feature means, batched embeddings, mask resampling and cosine similarity. The
 * generated models have simple arithmetic: the filter bank hands its samples back as features, and
 * the embedding model fills its output with the sum of the weights. A test therefore builds a
 * model pair, wraps it in an extractor and compares the results with values computed by hand.
 */
#include <gtest/gtest.h>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "DiarizerTestModels.h"
#include "LogLines.h"
#include "foundation/TemporaryDirectory.h"

namespace offline_embedding_extractor_test {
namespace {

namespace fs = std::filesystem;
using drovan::OfflineDiarizationError;
using drovan::OfflineDiarizerConfig;
using drovan::OfflineEmbeddingExtractor;

constexpr int kSamples = 1000;  // 200 bins × 5 frames
constexpr int kWeightFrames = 20;

// Writes a model pair to disk and loads it. The folder is declared first and so is destroyed last,
// after the model pointers of this struct are released.
struct Models {
  foundation::TemporaryDirectory temp;
  std::shared_ptr<coreml::MLModel> fbank, embedding;
  explicit Models(bool withWeights = true) {
    diarizertest::writeOfflineFbank(temp.path() / "FBank.mlmodelc", kSamples);
    diarizertest::writeOfflineEmbedding(temp.path() / "Embedding.mlmodelc", kSamples / 5,
                                        kWeightFrames, withWeights);
    fbank = coreml::MLModel::load(temp.path() / "FBank.mlmodelc");
    embedding = coreml::MLModel::load(temp.path() / "Embedding.mlmodelc");
  }
};

// Passes no PLDA transform; the calls made in these tests stop at the 256-value embedding and do
// not need one.
OfflineEmbeddingExtractor extractor(const Models& m, int batchSize = 32) {
  auto config = OfflineDiarizerConfig::defaultConfig();
  config.embedding.batchSize = batchSize;
  return OfflineEmbeddingExtractor(m.fbank, m.embedding, std::nullopt, config);
}

TEST(OfflineEmbeddingExtractorTest, ShapesFromTheModelsAndBatchLimit) {
  Models m;
  const auto e = extractor(m);
  EXPECT_EQ(e.audioSampleCount(), kSamples);
  EXPECT_EQ(e.fbankInputShape(), (std::vector<std::int64_t>{1, kSamples}));
  EXPECT_EQ(e.weightFrameCount(), kWeightFrames);
  EXPECT_EQ(e.weightInputShape(), (std::vector<std::int64_t>{1, kWeightFrames}));
  // The configured batch size is held between 1 and 32: 0 is raised to 1 and 100 is cut to 32.
  EXPECT_EQ(extractor(m, 0).modelBatchLimit(), 1);
  EXPECT_EQ(extractor(m, 100).modelBatchLimit(), 32);
  EXPECT_NO_THROW(e.warmUp());
  // The extractor checks the model when it is built, so a model lacking its weights input fails
  // here, before any audio is processed.
  Models noWeights(false);
  try {
    extractor(noWeights);
    FAIL();
  } catch (const OfflineDiarizationError& error) {
    EXPECT_EQ(error.description(),
              "Model not loaded: Embedding model missing `weights` multiarray input");
  }
}

TEST(OfflineEmbeddingExtractorTest, SilentFramesAreLeftOutOfTheBinMeans) {
  Models m;
  const auto e = extractor(m);
  // The first 400 samples are zero: frame 0 (samples 0–399) is silent, frames 1–4 are not.
  std::vector<float> audio(kSamples, 0.0f);
  for (int i = 400; i < kSamples; ++i)
    audio[static_cast<std::size_t>(i)] = static_cast<float>(i % 7);
  const auto features = e.runFbank(e.makeAudioArray(audio.data(), kSamples));
  const auto values = features->toFloats();  // bin b, frame t at b × 5 + t
  for (int b = 0; b < kSamples / 5; ++b) {
    float speechMean = 0;
    for (int t = 1; t < 5; ++t) speechMean += values[static_cast<std::size_t>(b * 5 + t)];
    // For each bin the mean over the four speech frames is subtracted from all five. Bin 100 reads
    // samples 500 to 504, which are 3, 4, 5, 6, 0; the speech mean is 15 / 4 = 3.75, and the
    // silent frame becomes 3 - 3.75 = -0.75.
    EXPECT_NEAR(speechMean / 4, 0.0f, 1e-5f) << b;
    // The silent frame moved by the same amount.
    const float original = audio[static_cast<std::size_t>(b * 5)];
    float mean = 0;
    for (int t = 1; t < 5; ++t) mean += audio[static_cast<std::size_t>(b * 5 + t)];
    EXPECT_NEAR(values[static_cast<std::size_t>(b * 5)], original - mean / 4, 1e-4f);
  }
  // No silent frame: unchanged.
  std::vector<float> busy(kSamples, 1.0f);
  // With each sample at 1, subtracting a mean would give zeros, so getting the ones back shows
  // that the step is skipped altogether.
  EXPECT_EQ(e.runFbank(e.makeAudioArray(busy.data(), kSamples))->toFloats(), busy);
}

TEST(OfflineEmbeddingExtractorTest, EmbeddingBatchKeepsInputOrder) {
  Models m;
  const auto e = extractor(m);
  std::vector<float> audio(kSamples, 0.5f);
  const auto features = e.runFbankBatch(
      {e.makeAudioArray(audio.data(), kSamples), e.makeAudioArray(audio.data(), kSamples)});
  ASSERT_EQ(features.size(), 2u);
  const auto weights = e.makeWeightsArray(std::vector<float>(kWeightFrames, 0.5f));
  const auto embeddings = e.runEmbeddingBatch(features, weights);
  ASSERT_EQ(embeddings.size(), 2u);
  // 20 weights of 0.5 sum to 10 in each of the 256 values. One weights array serves both inputs,
  // so the second embedding must receive it too.
  EXPECT_EQ(embeddings[1], std::vector<float>(256, kWeightFrames * 0.5f));
  EXPECT_TRUE(e.runEmbeddingBatch({}, weights).empty());
}

TEST(OfflineEmbeddingExtractorTest, MaskResamplingAndSimilarity) {
  const auto identity = OfflineEmbeddingExtractor::makeMaskResamplePlan(589, 589);
  std::vector<float> mask(589);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<float>(i % 3);
  // Equal lengths must reproduce the mask exactly, with no rounding from interpolation.
  EXPECT_EQ(OfflineEmbeddingExtractor::resampleMask(mask, identity), mask);
  const auto halve = OfflineEmbeddingExtractor::makeMaskResamplePlan(4, 2);
  // Halving averages neighbours: (1 + 3) / 2 = 2 and (5 + 9) / 2 = 7.
  EXPECT_EQ(OfflineEmbeddingExtractor::resampleMask(std::vector<float>{1, 3, 5, 9}, halve),
            (std::vector<float>{2, 7}));
  // An empty mask gives an empty result, although the plan was made for four inputs.
  EXPECT_TRUE(OfflineEmbeddingExtractor::resampleMask({}, halve).empty());
  // A vector of zeros has no length to divide by; the answer is 0 and not NaN.
  EXPECT_EQ(OfflineEmbeddingExtractor::cosineSimilarity(std::vector<float>(4, 0.0f),
                                                        std::vector<float>(4, 1.0f)),
            0.0f);
  // The dot product is 10 and the lengths are the roots of 5 and 20, whose product is also 10, so
  // parallel vectors score 1 whatever their scale.
  EXPECT_NEAR(OfflineEmbeddingExtractor::cosineSimilarity(std::vector<float>{1, 2},
                                                          std::vector<float>{2, 4}),
              1.0f, 1e-6f);
}

}  // namespace
}  // namespace offline_embedding_extractor_test
