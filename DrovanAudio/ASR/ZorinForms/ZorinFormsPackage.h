#pragma once

#include <filesystem>
#include <optional>

namespace drovan {

// An uncompiled model package made ready for the compiler. A package holding symbolic links
// is copied, links followed, into a fresh temporary folder (a link back to one of its own
// ancestors is ZorinFormsError.invalidModel); one without is used in place.
struct ZorinFormsPackage {
  using path = std::filesystem::path;

  path url;
  std::optional<path> temporaryDirectory;

  // File-system errors pass unchanged; a failed copy removes its temporary folder first.
  static ZorinFormsPackage preparing(const path& package);
  // Removes the temporary folder, if any; never fails.
  void cleanup() const noexcept;
};

}  // namespace drovan
