#include "ML/MLModelConfigurationUtils.h"

#include "foundation/FileManager.h"

namespace drovan {

std::shared_ptr<coreml::MLModelConfiguration> MLModelConfigurationUtils::defaultConfiguration(
    coreml::MLComputeUnits computeUnits) {
  auto config = std::make_shared<coreml::MLModelConfiguration>();
  config->allowLowPrecisionAccumulationOnGPU = true;
  config->computeUnits = computeUnits;
  return config;
}

std::filesystem::path MLModelConfigurationUtils::defaultModelsDirectory(
    const std::optional<std::string>& repoFolderName) {
  std::filesystem::path dir =
      foundation::FileManager::applicationSupportDirectory() / "DrovanAudio" / "Models" / "";
  if (!repoFolderName) return dir;
  return dir / *repoFolderName / "";
}

}  // namespace drovan
