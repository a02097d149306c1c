/*
 * Builds the folder paths for models and the synthesis cache from the platform's base folders.
 * Each path is derived from the one above it, so a failure to find the base folder passes up
 * through all of them. Most functions only join names; the synthesis ones that create folders do
 * so through one helper, which leaves anything already at the path alone.
 */
#include "Shared/ModelHub/ModelLocations.h"

#include <exception>

#include "Shared/Catalogue/Repo.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace {

constexpr std::string_view kToolkitFolderName = "DrovanAudio";

// Hands its argument back, so a caller can create a folder and return its path in one expression.
std::filesystem::path existing(std::filesystem::path folder) {
  if (!foundation::FileManager::itemExists(folder)) {
    foundation::FileManager::createDirectory(folder, true);
  }
  return folder;
}

}  // namespace

std::filesystem::path ModelLocations::toolkitFolder() {
  return foundation::FileManager::applicationSupportDirectory() / kToolkitFolderName;
}

std::filesystem::path ModelLocations::modelsRoot() { return toolkitFolder() / modelsFolderName; }

std::filesystem::path ModelLocations::modelsRootOrTemporary() {
  try {
    return modelsRoot();
  } catch (const std::exception&) {
    return foundation::FileManager::temporaryDirectory() / kToolkitFolderName / modelsFolderName;
  }
}

std::filesystem::path ModelLocations::synthesisCacheRootPath() {
  return foundation::FileManager::homeDirectory() / ".cache" / "drovanaudio";
}

std::filesystem::path ModelLocations::synthesisCacheRoot() {
  return existing(synthesisCacheRootPath());
}

std::filesystem::path ModelLocations::synthesisModelsRoot() {
  // Asking for this path creates the cache root as a side effect, though not the models folder
  // itself.
  return synthesisCacheRoot() / modelsFolderName;
}

std::filesystem::path ModelLocations::ensureSynthesisModelsRoot() {
  return existing(synthesisModelsRoot());
}

std::filesystem::path ModelLocations::familyFolder(const std::filesystem::path& root,
                                                   const Repo& repo) {
  return root / repo.folderName();
}

}  // namespace drovan
