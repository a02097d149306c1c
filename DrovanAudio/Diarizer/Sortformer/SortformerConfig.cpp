// The catalogue's Sortformer entries that speak of the diarizer's configuration; they live
// with the configuration so that the catalogue does not depend on the diarizer.
#include "Diarizer/Sortformer/SortformerConfig.h"

#include "Shared/Catalogue/ModelNames.h"

namespace drovan::ModelNames::Sortformer {

const SortformerConfig& defaultConfiguration(Variant variant) {
  switch (variant) {
    case Variant::fastV2:
      return SortformerConfig::fastV2();
    case Variant::fastV2_1:
      return SortformerConfig::fastV2_1();
    case Variant::balancedV2:
      return SortformerConfig::balancedV2();
    case Variant::balancedV2_1:
      return SortformerConfig::balancedV2_1();
    case Variant::highContextV2:
      return SortformerConfig::highContextV2();
    case Variant::highContextV2_1:
      return SortformerConfig::highContextV2_1();
    case Variant::efficientV2_1:
      break;
  }
  return SortformerConfig::efficientV2_1();
}
bool isCompatible(Variant variant, const SortformerConfig& c) {
  const SortformerConfig& d = defaultConfiguration(variant);
  const auto span = [](const SortformerConfig& x) {
    return (x.chunkLen + x.chunkLeftContext + x.chunkRightContext) * x.subsamplingFactor;
  };
  return span(c) == span(d) && c.fifoLen == d.fifoLen && c.spkcacheLen == d.spkcacheLen;
}
std::optional<std::string> bundle(const SortformerConfig& config) {
  if (!config.modelVariant) return std::nullopt;
  return fileName(*config.modelVariant, config.precision);
}

}  // namespace drovan::ModelNames::Sortformer
