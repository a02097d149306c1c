#pragma once

#include <string>

#include "Shared/Catalogue/LocalVqeChunk.h"
#include "Shared/Catalogue/LocalVqeVariant.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

struct LocalVqeConfig {
  LocalVqeVariant variant;
  LocalVqeChunk chunk;
  coreml::MLComputeUnits computeUnits;

  LocalVqeConfig(LocalVqeVariant variant, LocalVqeChunk chunk, coreml::MLComputeUnits computeUnits)
      : variant(variant), chunk(chunk), computeUnits(computeUnits) {}

  // Throws LocalVqeError modelLoadingFailed "Invalid configuration: <field> <rule> (got
  // <value>)" for a variant or chunk that is none of the catalogue's (a value cast from a
  // number).
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;

  static const LocalVqeConfig& defaultConfig() {
    static const LocalVqeConfig config(LocalVqeVariant::v13, LocalVqeChunk::batch256ms,
                                       coreml::MLComputeUnits::cpuOnly);
    return config;
  }
};

}  // namespace drovan
