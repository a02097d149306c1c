#pragma once

#include "Catalogue/LocalVqeChunk.h"
#include "Catalogue/LocalVqeVariant.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

struct LocalVqeConfig {
  LocalVqeVariant variant;
  LocalVqeChunk chunk;
  coreml::MLComputeUnits computeUnits;

  LocalVqeConfig(LocalVqeVariant variant, LocalVqeChunk chunk, coreml::MLComputeUnits computeUnits)
      : variant(variant), chunk(chunk), computeUnits(computeUnits) {}

  static const LocalVqeConfig& defaultConfig() {
    static const LocalVqeConfig config(LocalVqeVariant::v13, LocalVqeChunk::batch256ms,
                                       coreml::MLComputeUnits::cpuOnly);
    return config;
  }
};

}  // namespace drovan
