#pragma once

// The Sortformer model variants and precisions, apart from the name table so that the
// diarizer's configuration can name them without depending on the whole table.
namespace drovan::ModelNames::Sortformer {

enum class ModelPrecision { fp16, palettized };

enum class Variant {
  fastV2,
  fastV2_1,
  balancedV2,
  balancedV2_1,
  highContextV2,
  highContextV2_1,
  efficientV2_1
};

}  // namespace drovan::ModelNames::Sortformer
