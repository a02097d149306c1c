#pragma once

#include <cstdint>
#include <string>

#include "Shared/Catalogue/SortformerModelVariant.h"

namespace drovan {

// Geometry of the whole-file Sortformer model: windows of 3 072 mel frames (30.72 s) giving
// 384 model frames of 0.08 s for 4 speakers, consecutive windows sharing
// overlapOutputFrames model frames.
struct OfflineSortformerConfig {
  using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

  ModelPrecision precision = ModelPrecision::fp16;
  static constexpr std::int64_t windowOutputFrames = 384;
  static constexpr std::int64_t subsamplingFactor = 8;
  static constexpr std::int64_t numSpeakers = 4;
  static constexpr std::int64_t melFeatures = 128;
  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t melWindow = 400;
  static constexpr std::int64_t melStride = 160;
  std::int64_t overlapOutputFrames = 100;

  OfflineSortformerConfig() = default;
  OfflineSortformerConfig(ModelPrecision precision, std::int64_t overlapOutputFrames)
      : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

  // fp16, 100 frames of overlap.
  static const OfflineSortformerConfig& offlineV2_1() {
    static const OfflineSortformerConfig config(ModelPrecision::fp16, 100);
    return config;
  }

  float frameDurationSeconds() const noexcept {
    return float(subsamplingFactor) * float(melStride) / float(sampleRate);
  }
  // Throws SortformerError configurationError "<field> <rule> (got <value>)" unless the
  // overlap lies in [0, windowOutputFrames): consecutive windows must move on.
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;

  // 3 072.
  static constexpr std::int64_t windowMelFrames() noexcept {
    return windowOutputFrames * subsamplingFactor;
  }
};

}  // namespace drovan
