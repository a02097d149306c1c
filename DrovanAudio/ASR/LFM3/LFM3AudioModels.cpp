#include "LFM3/LFM3AudioModels.h"

#include "LFM3/LFM3AudioError.h"
#include "foundation/FileManager.h"

namespace drovan {

using foundation::FileManager;

std::shared_ptr<coreml::MLModel> LFM3AudioModels::loadModel(
    const std::string& name, const std::filesystem::path& folder,
    const std::optional<std::string>& functionName, coreml::MLComputeUnits computeUnits) {
  auto configuration = std::make_shared<coreml::MLModelConfiguration>();
  configuration->computeUnits = computeUnits;
  configuration->functionName = functionName;

  const auto compiled = folder / "coreml" / (name + ".mlmodelc");
  if (FileManager::itemExists(compiled)) return coreml::MLModel::load(compiled, configuration);
  const auto package = folder / "coreml" / (name + ".mlpackage");
  if (!FileManager::itemExists(package)) {
    throw LFM3AudioError::modelNotFound("coreml/" + name + ".mlmodelc");
  }
  // The compiled copy lives only for this load: a pack of packages compiles on every load.
  struct RemoveAfterLoad {
    std::filesystem::path path;
    ~RemoveAfterLoad() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } temporary{coreml::MLModel::compileModel(package)};
  return coreml::MLModel::load(temporary.path, configuration);
}

}  // namespace drovan
