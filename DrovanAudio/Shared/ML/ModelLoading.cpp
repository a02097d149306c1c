/*
 * Turns a model path into a loaded model, compiling a package first where needed. The overloads
 * funnel into one configuration builder and one load call. A compiled folder is preferred over the
 * package beside it, and the caller chooses whether a freshly compiled copy stays on disk.
 */
#include "Shared/ML/ModelLoading.h"

#include <system_error>

namespace drovan {

namespace fs = std::filesystem;

std::shared_ptr<coreml::MLModelConfiguration> ModelLoading::configuration(
    coreml::MLComputeUnits computeUnits, std::optional<std::string> functionName) {
  return configuration(computeUnits, GpuAccumulation::full, std::move(functionName));
}

std::shared_ptr<coreml::MLModelConfiguration> ModelLoading::configuration(
    coreml::MLComputeUnits computeUnits, GpuAccumulation accumulation,
    std::optional<std::string> functionName) {
  auto configuration = std::make_shared<coreml::MLModelConfiguration>();
  configuration->computeUnits = computeUnits;
  configuration->allowLowPrecisionAccumulationOnGPU = accumulation == GpuAccumulation::lowPrecision;
  configuration->functionName = std::move(functionName);
  return configuration;
}

fs::path ModelLoading::compile(const fs::path& model) {
  return coreml::MLModel::compileModel(model);
}

std::shared_ptr<coreml::MLModel> ModelLoading::load(
    const fs::path& compiledFolder, std::shared_ptr<coreml::MLModelConfiguration> configuration) {
  return coreml::MLModel::load(compiledFolder, std::move(configuration));
}

std::shared_ptr<coreml::MLModel> ModelLoading::load(const fs::path& compiledFolder,
                                                    coreml::MLComputeUnits computeUnits) {
  return load(compiledFolder, configuration(computeUnits));
}

std::shared_ptr<coreml::MLModel> ModelLoading::loadCompiledOrPackageIfPresent(
    const fs::path& compiledFolder, std::shared_ptr<coreml::MLModelConfiguration> configuration,
    CompiledCopy copy) {
  // With an error code, exists reports a failed check as false instead of throwing, so an
  // unreadable path is treated like a missing one.
  std::error_code ec;
  if (fs::exists(compiledFolder, ec)) return load(compiledFolder, std::move(configuration));
  // Swaps only the last extension: Encoder.mlmodelc becomes Encoder.mlpackage in the same folder.
  auto package = compiledFolder;
  package.replace_extension(".mlpackage");
  if (!fs::exists(package, ec)) return nullptr;
  if (copy == CompiledCopy::remove) return compileAndLoad(package, std::move(configuration));
  return load(compile(package), std::move(configuration));
}

std::shared_ptr<coreml::MLModel> ModelLoading::compileAndLoad(
    const fs::path& model, std::shared_ptr<coreml::MLModelConfiguration> configuration) {
  // The guard's destructor runs after load has returned or thrown, so the compiled copy is there
  // while loading and is removed on both paths. Cleanup errors are ignored, which keeps the
  // destructor from throwing and leaves a parent folder that still has other contents in place.
  struct RemoveAfterLoad {
    fs::path path;
    ~RemoveAfterLoad() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
      fs::remove(path.parent_path(), ignored);  // the compiler's own folder, once empty
    }
  } compiled{compile(model)};
  return load(compiled.path, std::move(configuration));
}

}  // namespace drovan
