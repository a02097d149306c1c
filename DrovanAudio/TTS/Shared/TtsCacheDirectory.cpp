#include "TTS/Shared/TtsCacheDirectory.h"

#include "foundation/FileManager.h"

namespace drovan::TtsCacheDirectory {

namespace {

std::filesystem::path existing(std::filesystem::path folder) {
  if (!foundation::FileManager::itemExists(folder)) {
    foundation::FileManager::createDirectory(folder, true);
  }
  return folder;
}

}  // namespace

std::filesystem::path ensure() {
  return existing(foundation::FileManager::homeDirectory() / ".cache" / "drovanaudio");
}

std::filesystem::path ensureModels() { return existing(ensure() / "Models"); }

}  // namespace drovan::TtsCacheDirectory
