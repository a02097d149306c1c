#include "Shared/ML/MLModelConfigurationUtils.h"

#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelLocations.h"

namespace drovan {

std::shared_ptr<coreml::MLModelConfiguration> MLModelConfigurationUtils::defaultConfiguration(
    coreml::MLComputeUnits computeUnits) {
  return ModelLoading::configuration(computeUnits, ModelLoading::GpuAccumulation::lowPrecision);
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(
    const std::optional<std::string>& repoFolderName) {
  // Callers compare and join these folders as they always were: with a trailing separator.
  const auto root = ModelLocations::modelsRoot();
  return repoFolderName ? root / *repoFolderName / "" : root / "";
}

}  // namespace drovan
