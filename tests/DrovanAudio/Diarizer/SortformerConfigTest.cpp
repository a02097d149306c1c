/*
 * Checks the numbers that shape Sortformer streaming: how make() normalises the chunk, cache and
 * update-period lengths, what geometry the presets carry, when two configurations count as
 * compatible, and how errors read. A helper fixes the arguments these tests don't vary, so a test
 * states just the lengths it is about. The last test reaches the presets through the model
 * catalogue, which has to hand out the same objects. No model is loaded and no audio is used.
 */
#include <gtest/gtest.h>

#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Diarizer/Sortformer/SortformerError.h"
#include "Shared/Catalogue/ModelNames.h"

namespace sortformer_config_test {
namespace {

using drovan::SortformerConfig;
using drovan::SortformerError;
using Precision = SortformerConfig::ModelPrecision;
using Variant = SortformerConfig::Variant;

SortformerConfig custom(std::int64_t chunkLen, std::int64_t left, std::int64_t right,
                        std::int64_t fifo, std::int64_t cache, std::int64_t period,
                        std::int64_t silenceFrames = 3) {
  return SortformerConfig::make(std::nullopt, Precision::palettized, chunkLen, left, right, fifo,
                                cache, period, 0.2f, silenceFrames, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f,
                                false);
}

// A row holds raw lengths and the values make() must settle on, with a FIFO of 40. The period is
// bounded on both sides: with a chunk of 6, 500 drops to 40 + 6 = 46 and 2 rises to 6. With 5
// silence frames a cache of 10 grows to (5 + 1) × 4 = 24.
TEST(SortformerConfig, NormalisesChunkCacheAndUpdatePeriod) {
  struct Case {
    std::int64_t chunkLen, cache, period, silenceFrames;
    std::int64_t wantChunk, wantCache, wantPeriod;
  };
  const Case cases[] = {
      {0, 188, 31, 3, 1, 188, 31},   // chunk at least 1
      {-5, 188, 31, 3, 1, 188, 31},  //
      {1, 188, 31, 3, 1, 188, 31},   //
      {6, 10, 31, 3, 6, 16, 31},     // room for (3 + 1) × 4 silence and speech frames
      {6, 188, 500, 3, 6, 188, 46},  // at most fifoLen + chunkLen
      {6, 188, 2, 3, 6, 188, 6},     // at least chunkLen
      {6, 10, 31, 5, 6, 24, 31},     //
  };
  for (const auto& c : cases) {
    const auto config = custom(c.chunkLen, 1, 7, 40, c.cache, c.period, c.silenceFrames);
    EXPECT_EQ(config.chunkLen, c.wantChunk);
    EXPECT_EQ(config.spkcacheLen, c.wantCache);
    EXPECT_EQ(config.spkcacheUpdatePeriod, c.wantPeriod);
    EXPECT_FALSE(config.modelVariant);
    EXPECT_EQ(config.precision, Precision::palettized);
    EXPECT_FLOAT_EQ(config.frameDurationSeconds(), 0.08f);
  }
}

TEST(SortformerConfig, PresetsGeometryAndCompatibility) {
  const auto& d = SortformerConfig::defaultConfig();
  EXPECT_EQ(d.modelVariant, Variant::fastV2_1);
  // Left context, chunk and right context give 1 + 6 + 7 = 14 model frames of 8 mel frames; the
  // core is 6 × 8 = 48.
  EXPECT_EQ(d.chunkMelFrames(), 112);
  EXPECT_EQ(d.coreFrames(), 48);
  EXPECT_EQ(d.frameDurationSeconds(), 0.08f);
  // 0.08f widened to double lies slightly below 0.08, so its inverse lands just above 12.5.
  EXPECT_DOUBLE_EQ(1.0 / double(d.frameDurationSeconds()), 12.50000027939678);
  struct Row {
    // Held by reference because its address is compared with the catalogue's answer below; a copy
    // would never match.
    const SortformerConfig& config;
    Variant variant;
    std::int64_t chunkLen, right, fifo, period;
  };
  const Row rows[] = {
      {SortformerConfig::fastV2(), Variant::fastV2, 6, 7, 40, 31},
      {SortformerConfig::fastV2_1(), Variant::fastV2_1, 6, 7, 40, 31},
      {SortformerConfig::balancedV2(), Variant::balancedV2, 6, 7, 188, 144},
      {SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 7, 188, 144},
      {SortformerConfig::highContextV2(), Variant::highContextV2, 340, 40, 40, 340},
      {SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 40, 40, 340},
      {SortformerConfig::efficientV2_1(), Variant::efficientV2_1, 25, 7, 40, 31},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.config.modelVariant, r.variant);
    EXPECT_EQ(r.config.chunkLen, r.chunkLen);
    EXPECT_EQ(r.config.chunkLeftContext, 1);
    EXPECT_EQ(r.config.chunkRightContext, r.right);
    EXPECT_EQ(r.config.fifoLen, r.fifo);
    EXPECT_EQ(r.config.spkcacheLen, 188);
    EXPECT_EQ(r.config.spkcacheUpdatePeriod, r.period);
    // The presets already satisfy the normalisation.
    const auto again =
        SortformerConfig::make(r.variant, Precision::fp16, r.chunkLen, 1, r.right, r.fifo, 188,
                               r.period, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
    // For balancedV2 the period may run from 6 to 188 + 6 = 194, so 144 passes; for highContextV2
    // 340 sits exactly on the lower bound.
    EXPECT_EQ(again.spkcacheUpdatePeriod, r.period);
    EXPECT_EQ(&drovan::ModelNames::Sortformer::defaultConfiguration(r.variant), &r.config);
  }
  // The split of a chunk may differ; the span, FIFO and cache may not.
  EXPECT_TRUE(custom(6, 1, 7, 40, 188, 31).isCompatible(custom(7, 0, 7, 40, 188, 31)));
  EXPECT_FALSE(custom(6, 1, 7, 40, 188, 31).isCompatible(custom(6, 1, 7, 41, 188, 31)));
  EXPECT_FALSE(custom(6, 1, 7, 40, 188, 31).isCompatible(custom(6, 1, 8, 40, 188, 31)));
}

TEST(SortformerConfig, ErrorTexts) {
  EXPECT_EQ(SortformerError::insufficientPredsLength("8 > 4").description(),
            "Insufficient preds length: 8 > 4");
  EXPECT_EQ(SortformerError::notInitialized().description(),
            "Sortformer diarizer not initialized. Call initialize() first.");
  EXPECT_EQ(SortformerError::modelLoadFailed("x").description(),
            "Failed to load Sortformer model: x");
  EXPECT_EQ(SortformerError::inferenceFailed("y").description(), "Inference failed: y");
  EXPECT_EQ(SortformerError::invalidState("z").description(), "Invalid state: z");
  EXPECT_EQ(SortformerError::invalidAudioData().description(), "Invalid audio data provided.");
  EXPECT_EQ(SortformerError::insufficientChunkLength("a").errorCase(),
            SortformerError::Case::insufficientChunkLength);
}

// The catalogue's Sortformer entries that speak of a configuration.
TEST(SortformerConfig, CatalogueBundlesAndCompatibility) {
  using namespace drovan::ModelNames::Sortformer;
  // A copy, so clearing its variant leaves the shared preset intact.
  SortformerConfig config = SortformerConfig::highContextV2();
  EXPECT_EQ(bundle(config), "v3/fp16/SortformerRavuriHigh_v2.mlmodelc");
  config.modelVariant.reset();
  EXPECT_FALSE(bundle(config));
  EXPECT_EQ(&defaultConfiguration(Variant::efficientV2_1), &SortformerConfig::efficientV2_1());
  // Same span with a different split is still compatible; a different FIFO is not.
  SortformerConfig c = SortformerConfig::fastV2();
  // 1 + 7 + 6 spans the same 14 frames as 1 + 6 + 7. balancedV2 shares that span but has a FIFO of
  // 188 instead of 40, hence the refusal.
  c.chunkLen = 7;
  c.chunkRightContext = 6;
  EXPECT_TRUE(isCompatible(Variant::fastV2, c));
  EXPECT_FALSE(isCompatible(Variant::balancedV2, c));
}

}  // namespace
}  // namespace sortformer_config_test
