#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "coreml/MLModelConfiguration.h"

namespace drovan {

// The toolkit's one rule for model configurations, and where downloaded models live.
class MLModelConfigurationUtils {
 public:
  MLModelConfigurationUtils() = delete;

  // A new configuration with the given compute units and low-precision GPU accumulation on.
  static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration(
      coreml::MLComputeUnits computeUnits);

  // <Application Support>/DrovanAudio/Models/, with a repository's folder name (which may
  // name nested folders) appended when given. Nothing is created or checked on disk.
  static std::filesystem::path defaultModelsDirectory(
      const std::optional<std::string>& repoFolderName = std::nullopt);

  // The same for any repository value that offers folderName().
  template <class Repository>
  static std::filesystem::path defaultModelsDirectory(const std::optional<Repository>& repo) {
    if (!repo) return defaultModelsDirectory();
    return defaultModelsDirectory(std::optional<std::string>(repo->folderName()));
  }
};

}  // namespace drovan
