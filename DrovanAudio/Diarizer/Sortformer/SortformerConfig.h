#pragma once

#include <optional>

#include "Shared/Catalogue/SortformerModelVariant.h"

namespace drovan {

// Configuration of the streaming Sortformer diarizer: chunking, FIFO and speaker-cache sizes.
struct SortformerConfig {
  std::optional<ModelNames::Sortformer::Variant> modelVariant;
  ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
  int subsamplingFactor = 8;
  int chunkLen = 6;
  int chunkLeftContext = 1;
  int chunkRightContext = 7;
  int fifoLen = 40;
  int spkcacheLen = 188;

  // The presets of the published variants; each is built once, on first use.
  static const SortformerConfig& fastV2() {
    static const SortformerConfig c = make(Variant::fastV2, 6, 7, 40, 188);
    return c;
  }
  static const SortformerConfig& fastV2_1() {
    static const SortformerConfig c = make(Variant::fastV2_1, 6, 7, 40, 188);
    return c;
  }
  static const SortformerConfig& balancedV2() {
    static const SortformerConfig c = make(Variant::balancedV2, 6, 7, 188, 188);
    return c;
  }
  static const SortformerConfig& balancedV2_1() {
    static const SortformerConfig c = make(Variant::balancedV2_1, 6, 7, 188, 188);
    return c;
  }
  static const SortformerConfig& highContextV2() {
    static const SortformerConfig c = make(Variant::highContextV2, 340, 40, 40, 188);
    return c;
  }
  static const SortformerConfig& highContextV2_1() {
    static const SortformerConfig c = make(Variant::highContextV2_1, 340, 40, 40, 188);
    return c;
  }
  static const SortformerConfig& efficientV2_1() {
    static const SortformerConfig c = make(Variant::efficientV2_1, 25, 7, 40, 188);
    return c;
  }

 private:
  using Variant = ModelNames::Sortformer::Variant;
  static SortformerConfig make(Variant variant, int chunkLen, int right, int fifo, int cache) {
    return SortformerConfig{
        variant, ModelNames::Sortformer::ModelPrecision::fp16, 8, chunkLen, 1, right, fifo, cache};
  }
};

}  // namespace drovan
