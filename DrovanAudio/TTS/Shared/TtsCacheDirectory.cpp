/*
 * Forwards both calls to ModelLocations, which picks and creates the folders; nothing is cached
 * here.
 */
#include "TTS/Shared/TtsCacheDirectory.h"

#include "Shared/ModelHub/ModelLocations.h"

namespace drovan::TtsCacheDirectory {

std::filesystem::path ensure() { return ModelLocations::synthesisCacheRoot(); }

std::filesystem::path ensureModels() { return ModelLocations::ensureSynthesisModelsRoot(); }

}  // namespace drovan::TtsCacheDirectory
