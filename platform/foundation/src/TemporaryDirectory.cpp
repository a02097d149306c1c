/*
 * Ties a directory on disk to the life of an object: construction makes it and the destructor
 * removes it, while an empty path_ marks an object that owns nothing.
 */
#include "foundation/TemporaryDirectory.h"

#include <utility>

#include "foundation/FileManager.h"

namespace foundation {

TemporaryDirectory::TemporaryDirectory(std::string_view prefix)
    : TemporaryDirectory(FileManager::temporaryDirectory(), prefix) {}

TemporaryDirectory::TemporaryDirectory(const std::filesystem::path& parent, std::string_view prefix)
    : path_(FileManager::makeTemporaryDirectory(parent, prefix)) {}

TemporaryDirectory::~TemporaryDirectory() { removeNow(); }

// Emptying other.path_ keeps its destructor from removing the directory that now belongs here.
TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TemporaryDirectory& TemporaryDirectory::operator=(TemporaryDirectory&& other) noexcept {
  if (this != &other) {
    // Must come before path_ is overwritten, or the directory held so far would stay on disk.
    removeNow();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

// After this the caller has to remove the directory.
std::filesystem::path TemporaryDirectory::release() noexcept { return std::exchange(path_, {}); }

void TemporaryDirectory::removeNow() noexcept {
  if (path_.empty()) return;
  try {
    FileManager::removeItemIfExists(path_);
  } catch (...) {
    // A destructor cannot report; what is left is in the temporary folder.
  }
  path_.clear();
}

}  // namespace foundation
