#pragma once

#include <filesystem>

namespace drovan {

// File locations of the two chunked-diarizer models, for callers that keep their own.
struct ModelPaths {
  std::filesystem::path segmentationPath;
  std::filesystem::path embeddingPath;
};

}  // namespace drovan
