#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "Shared/Catalogue/SortformerModelVariant.h"

namespace drovan {

// Every size and constant of the streaming Sortformer diarizer: chunk geometry in model
// frames (one model frame = subsamplingFactor mel frames = 0.08 s), FIFO and speaker-cache
// lengths, the mel front end and the constants of the speaker-cache compression. A
// default-constructed value is the default preset; make() normalises as documented.
struct SortformerConfig {
  using Variant = ModelNames::Sortformer::Variant;
  using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

  // The published variant this configuration belongs to; none for a custom one.
  std::optional<Variant> modelVariant = Variant::fastV2_1;
  ModelPrecision precision = ModelPrecision::fp16;
  static constexpr std::int64_t numSpeakers = 4;
  static constexpr std::int64_t preEncoderDims = 512;
  static constexpr std::int64_t subsamplingFactor = 8;
  std::int64_t chunkLen = 6;
  std::int64_t chunkLeftContext = 1;
  std::int64_t chunkRightContext = 7;
  std::int64_t fifoLen = 40;
  std::int64_t spkcacheLen = 188;
  // Least number of frames moved from the FIFO to the cache at once.
  std::int64_t spkcacheUpdatePeriod = 31;
  std::int64_t spkcacheSilFramesPerSpk = 3;
  // Prints a progress line after a whole-recording run.
  bool debugMode = false;
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t melWindow = 400;
  static constexpr std::int64_t melStride = 160;
  static constexpr std::int64_t melFeatures = 128;
  // A frame whose probabilities sum below this counts as silence.
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  // Marks an unusable cache slot during compression.
  static constexpr std::int64_t maxIndex = 99999;

  // chunkLen becomes at least 1; spkcacheLen at least (spkcacheSilFramesPerSpk + 1) × 4;
  // spkcacheUpdatePeriod is kept within [chunkLen, fifoLen + chunkLen]. Nothing else is
  // checked.
  static SortformerConfig make(std::optional<Variant> modelVariant, ModelPrecision precision,
                               std::int64_t chunkLen, std::int64_t chunkLeftContext,
                               std::int64_t chunkRightContext, std::int64_t fifoLen,
                               std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                               float silenceThreshold, std::int64_t spkcacheSilFramesPerSpk,
                               float predScoreThreshold, float scoresBoostLatest,
                               float strongBoostRate, float weakBoostRate, float minPosScoresRate,
                               bool debugMode);

  // 0.08 s: subsamplingFactor × melStride / sampleRate in 32-bit floats.
  float frameDurationSeconds() const noexcept {
    return float(subsamplingFactor) * float(melStride) / float(sampleRate);
  }
  // Mel frames of a whole chunk with both contexts (112 by default).
  std::int64_t chunkMelFrames() const noexcept {
    return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
  }
  // Mel frames of a chunk's core (48 by default).
  std::int64_t coreFrames() const noexcept { return subsamplingFactor * chunkLen; }

  // Same chunk span, FIFO and cache (the split of a chunk into core and contexts may differ).
  bool isCompatible(const SortformerConfig& other) const noexcept {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen;
  }

  // Throws SortformerError configurationError "<field> <rule> (got <value>)" for what make()
  // would have normalised (a chunk of no frame, a cache shorter than its silence frames, an
  // update period outside [chunkLen, fifoLen + chunkLen]), a negative length and a rate or
  // threshold that is not a finite number.
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;

  // The presets of the published variants, each built once.
  static const SortformerConfig& defaultConfig();
  static const SortformerConfig& fastV2();
  static const SortformerConfig& fastV2_1();
  static const SortformerConfig& balancedV2();
  static const SortformerConfig& balancedV2_1();
  static const SortformerConfig& highContextV2();
  static const SortformerConfig& highContextV2_1();
  static const SortformerConfig& efficientV2_1();
};

// Defined here: the model catalogue (below the diarizer) hands out the presets.

namespace sortformer_detail {

inline SortformerConfig preset(SortformerConfig::Variant variant, std::int64_t chunkLen,
                               std::int64_t rightContext, std::int64_t fifoLen,
                               std::int64_t updatePeriod) {
  SortformerConfig c;
  c.modelVariant = variant;
  c.chunkLen = chunkLen;
  c.chunkRightContext = rightContext;
  c.fifoLen = fifoLen;
  c.spkcacheUpdatePeriod = updatePeriod;
  return c;
}

}  // namespace sortformer_detail

inline SortformerConfig SortformerConfig::make(
    std::optional<Variant> modelVariant, ModelPrecision precision, std::int64_t chunkLen,
    std::int64_t chunkLeftContext, std::int64_t chunkRightContext, std::int64_t fifoLen,
    std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
    std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold, float scoresBoostLatest,
    float strongBoostRate, float weakBoostRate, float minPosScoresRate, bool debugMode) {
  SortformerConfig c;
  c.modelVariant = modelVariant;
  c.precision = precision;
  c.chunkLen = std::max<std::int64_t>(chunkLen, 1);
  c.chunkLeftContext = chunkLeftContext;
  c.chunkRightContext = chunkRightContext;
  c.fifoLen = fifoLen;
  c.spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * numSpeakers);
  c.spkcacheUpdatePeriod =
      std::max(c.chunkLen, std::min(spkcacheUpdatePeriod, fifoLen + c.chunkLen));
  c.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
  c.debugMode = debugMode;
  c.silenceThreshold = silenceThreshold;
  c.predScoreThreshold = predScoreThreshold;
  c.scoresBoostLatest = scoresBoostLatest;
  c.strongBoostRate = strongBoostRate;
  c.weakBoostRate = weakBoostRate;
  c.minPosScoresRate = minPosScoresRate;
  return c;
}

inline const SortformerConfig& SortformerConfig::defaultConfig() {
  static const SortformerConfig c;
  return c;
}
inline const SortformerConfig& SortformerConfig::fastV2() {
  static const SortformerConfig c = sortformer_detail::preset(Variant::fastV2, 6, 7, 40, 31);
  return c;
}
inline const SortformerConfig& SortformerConfig::fastV2_1() {
  static const SortformerConfig c = sortformer_detail::preset(Variant::fastV2_1, 6, 7, 40, 31);
  return c;
}
inline const SortformerConfig& SortformerConfig::balancedV2() {
  static const SortformerConfig c = sortformer_detail::preset(Variant::balancedV2, 6, 7, 188, 144);
  return c;
}
inline const SortformerConfig& SortformerConfig::balancedV2_1() {
  static const SortformerConfig c =
      sortformer_detail::preset(Variant::balancedV2_1, 6, 7, 188, 144);
  return c;
}
inline const SortformerConfig& SortformerConfig::highContextV2() {
  static const SortformerConfig c =
      sortformer_detail::preset(Variant::highContextV2, 340, 40, 40, 340);
  return c;
}
inline const SortformerConfig& SortformerConfig::highContextV2_1() {
  static const SortformerConfig c =
      sortformer_detail::preset(Variant::highContextV2_1, 340, 40, 40, 340);
  return c;
}
inline const SortformerConfig& SortformerConfig::efficientV2_1() {
  static const SortformerConfig c =
      sortformer_detail::preset(Variant::efficientV2_1, 25, 7, 40, 31);
  return c;
}

}  // namespace drovan

// The catalogue's Sortformer entries that speak of the configuration, declared with it so
// that the catalogue (Shared/) names nothing of the diarizer's library.
namespace drovan::ModelNames::Sortformer {
// The preset of the same name (SortformerConfig::fastV2() for Variant::fastV2, and so on).
const SortformerConfig& defaultConfiguration(Variant variant);
// Whether `config` feeds the variant's model the same chunk span, FIFO and speaker cache as
// its preset.
bool isCompatible(Variant variant, const SortformerConfig& config);
// The bundle of the configuration's variant and precision; none for a custom configuration.
std::optional<std::string> bundle(const SortformerConfig& config);
}  // namespace drovan::ModelNames::Sortformer
