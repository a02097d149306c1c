/*
 * Turns a model package path into one whose tree holds no symbolic links. preparing() resolves the
 * path, scans the tree below it and, once a link turns up, copies the tree into a temporary folder
 * named by a fresh UUID. The returned value remembers that folder, and the caller must call
 * cleanup() when done with the package, because no destructor does it.
 */
#include "ASR/ZorinForms/ZorinFormsPackage.h"

#include <set>
#include <system_error>

#include "ASR/ZorinForms/ZorinFormsError.h"
#include "foundation/FileManager.h"
#include "foundation/UUID.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;

// Copies `source` to `destination`, following every link; `visited` holds the folders on the
// way down from the package root.
void copyFollowingLinks(const fs::path& source, const fs::path& destination,
                        std::set<fs::path> visited) {
  // Comparing resolved paths is what exposes a cycle: a link back to an ancestor resolves to a
  // path already in `visited`.
  const fs::path real = fs::canonical(source);
  if (fs::is_directory(real)) {
    if (visited.count(real)) {
      throw ZorinFormsError::invalidModel("Package contains a symbolic-link cycle");
    }
    fs::create_directory(destination);
    // `visited` is passed by value, so two sibling links to one folder are both copied.
    visited.insert(real);
    for (const auto& entry : fs::directory_iterator(real)) {
      copyFollowingLinks(entry.path(), destination / entry.path().filename(), visited);
    }
  } else {
    fs::copy_file(real, destination);
  }
}

bool containsLink(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) throw fs::filesystem_error("Cannot enumerate the package", root, ec);
    if (it->is_symlink()) return true;
  }
  return false;
}

}  // namespace

ZorinFormsPackage ZorinFormsPackage::preparing(const path& package) {
  const path resolved = fs::weakly_canonical(package);
  if (!containsLink(resolved)) return ZorinFormsPackage{resolved, std::nullopt};
  const path temporary =
      foundation::FileManager::temporaryDirectory() / foundation::UUID().uuidString();
  fs::create_directories(temporary);
  path name = package.filename();
  // A path ending in a slash has an empty filename: "m/A.mlpackage/" takes "A.mlpackage" from its
  // parent path.
  if (name.empty()) name = package.parent_path().filename();
  const path destination = temporary / name;
  try {
    copyFollowingLinks(resolved, destination, {});
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(temporary, ignored);
    throw;
  }
  return ZorinFormsPackage{destination, temporary};
}

void ZorinFormsPackage::cleanup() const noexcept {
  if (!temporaryDirectory) return;
  std::error_code ignored;
  fs::remove_all(*temporaryDirectory, ignored);
}

}  // namespace drovan
