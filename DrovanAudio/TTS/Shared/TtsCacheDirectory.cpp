#include "TTS/Shared/TtsCacheDirectory.h"

#include "foundation/FileManager.h"

namespace drovan::TtsCacheDirectory {

std::filesystem::path ensure() {
  auto folder = foundation::FileManager::homeDirectory() / ".cache" / "drovanaudio";
  if (!foundation::FileManager::itemExists(folder)) {
    foundation::FileManager::createDirectory(folder, true);
  }
  return folder;
}

}  // namespace drovan::TtsCacheDirectory
