#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// A loaded LFM3 pack.
struct LFM3AudioModels {
  // Loads "coreml/<name>.mlmodelc" of the pack folder, or else compiles
  // "coreml/<name>.mlpackage" to a temporary place (never kept) and loads that, selecting
  // `functionName` of a multi-function model. Neither present: modelNotFound
  // "coreml/<name>.mlmodelc"; compiler and loader failures pass through unchanged.
  static std::shared_ptr<coreml::MLModel> loadModel(const std::string& name,
                                                    const std::filesystem::path& folder,
                                                    const std::optional<std::string>& functionName,
                                                    coreml::MLComputeUnits computeUnits);
};

}  // namespace drovan
