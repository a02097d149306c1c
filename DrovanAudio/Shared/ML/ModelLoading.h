#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// The toolkit's one way to load a model from disk: a compiled folder (".mlmodelc") with a
// configuration or with compute units, or, where a family ships packages, the compiled folder
// when present and else its ".mlpackage" compiled first. Loading errors are the runtime's
// coreml::MLModelError (compiling a package here throws it too); a family that reports its
// own error catches it. A loaded model is shared by threads.
class ModelLoading {
 public:
  ModelLoading() = delete;

  // What becomes of the compiled copy of a package once loaded.
  enum class CompiledCopy {
    keep,    // left where the compiler put it
    remove,  // removed after loading, with the compiler's folder when left empty (the loaded
             // model no longer needs it)
  };

  // How a model run on the GPU may accumulate. The streaming recognizers, the CTC models and
  // the toolkit's shared default allow reduced precision; the runtime here computes on the
  // CPU either way, so the setting only travels with the model's configuration.
  enum class GpuAccumulation {
    full,
    lowPrecision,
  };

  // A new default configuration that runs on these compute units (and, when named, loads that
  // function of a multi-function program).
  static std::shared_ptr<coreml::MLModelConfiguration> configuration(
      coreml::MLComputeUnits computeUnits, std::optional<std::string> functionName = std::nullopt);
  // The same with the GPU accumulation chosen.
  static std::shared_ptr<coreml::MLModelConfiguration> configuration(
      coreml::MLComputeUnits computeUnits, GpuAccumulation accumulation,
      std::optional<std::string> functionName = std::nullopt);

  // Compiles `model` (a package; a compiled folder is copied) with the runtime's compiler and
  // returns the compiled folder, in a temporary place the caller then owns. Every compile in the
  // toolkit goes through here; families that let tests replace the compiler default to this.
  static std::filesystem::path compile(const std::filesystem::path& model);

  // Loads a compiled folder with the configuration (a default one when null).
  static std::shared_ptr<coreml::MLModel> load(
      const std::filesystem::path& compiledFolder,
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr);
  // Loads a compiled folder with configuration(computeUnits).
  static std::shared_ptr<coreml::MLModel> load(const std::filesystem::path& compiledFolder,
                                               coreml::MLComputeUnits computeUnits);

  // Compiles `model` (a package; a compiled folder is copied) and loads the compiled copy,
  // which is removed after loading with the compiler's folder when left empty.
  static std::shared_ptr<coreml::MLModel> compileAndLoad(
      const std::filesystem::path& model,
      std::shared_ptr<coreml::MLModelConfiguration> configuration);

  // Loads `compiledFolder` when it exists, else compiles the package beside it (the same path
  // ending in ".mlpackage") and loads the compiled copy, which lives outside the model folder;
  // null when neither exists.
  static std::shared_ptr<coreml::MLModel> loadCompiledOrPackageIfPresent(
      const std::filesystem::path& compiledFolder,
      std::shared_ptr<coreml::MLModelConfiguration> configuration,
      CompiledCopy copy = CompiledCopy::keep);

  // Loads folder/<baseName>.mlmodelc, else compiles folder/<baseName>.mlpackage; when neither
  // exists, throws `notFound(baseName)` (the family's own error).
  template <class MakeError>
  static std::shared_ptr<coreml::MLModel> loadCompiledOrPackage(
      const std::filesystem::path& folder, const std::string& baseName,
      std::shared_ptr<coreml::MLModelConfiguration> configuration, MakeError&& notFound,
      CompiledCopy copy = CompiledCopy::keep) {
    auto model = loadCompiledOrPackageIfPresent(folder / (baseName + ".mlmodelc"),
                                                std::move(configuration), copy);
    if (!model) throw std::forward<MakeError>(notFound)(baseName);
    return model;
  }
};

}  // namespace drovan
