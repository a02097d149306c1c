#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

// One item met while walking a folder tree.
struct DirectoryEntry {
  enum class Type { regular, directory, symbolicLink, other };
  std::filesystem::path path;          // root / relativePath
  std::filesystem::path relativePath;  // from the walked folder
  Type type = Type::other;             // of the item itself (links are not followed)
};

// What the walk does after a visit.
enum class EnumerationAction { proceed, skipDescendants, stop };

// The file operations the toolkit needs, as one place with one error type (FileError). All
// operations are plain blocking calls, safe to use from any thread.
class FileManager {
 public:
  using path = std::filesystem::path;

  // The per-user "Application Support" folder: $XDG_DATA_HOME when it is an absolute path,
  // else $HOME/.local/share (HOME falling back to the password database). A relative
  // XDG_DATA_HOME is ignored, as the XDG rules say. The result is never empty and never "/":
  // when no usable folder can be found this throws FileError rather than let a models folder
  // end up at the file-system root. The folder is not created.
  static path applicationSupportDirectory();
  // The user's home folder ($HOME when absolute, else the password database); throws FileError
  // when neither names a folder other than "/".
  static path homeDirectory();
  // $TMPDIR when it is an absolute path, else "/tmp".
  static path temporaryDirectory();

  // `fileExists` follows symbolic links (a dangling link does not exist); `itemExists` does
  // not (the link itself counts).
  static bool fileExists(const path& p) noexcept;
  static bool itemExists(const path& p) noexcept;
  static bool isDirectory(const path& p) noexcept;
  static bool isRegularFile(const path& p) noexcept;
  static bool isSymbolicLink(const path& p) noexcept;
  // Size in bytes of a regular file (following links); throws FileError when it is missing
  // or cannot be examined.
  static std::uint64_t fileSize(const path& p);

  // The entries of a folder (hidden ones included, "." and ".." excluded), as full paths in
  // name order. Throws FileError when the folder cannot be read.
  static std::vector<path> contentsOfDirectory(const path& folder);

  // Walks everything below `folder` (hidden items included), parents before their
  // contents, in no particular order among siblings. Symbolic links are reported as links
  // and never entered. `skipDescendants` on a folder leaves its contents out. Sub-folders
  // that cannot be read are skipped; an unreadable `folder` throws FileError.
  static void enumerate(const path& folder,
                        const std::function<EnumerationAction(const DirectoryEntry&)>& visit);

  // Creates a folder; with `intermediates` also its missing parents, and an existing folder
  // is then fine. Throws FileError.
  static void createDirectory(const path& folder, bool intermediates = true);

  // Removes a file, a symbolic link (never its target) or a folder with everything in it.
  // Removal of a folder never follows a symbolic link found inside it: links are removed as
  // links, so nothing outside the folder is touched even if links point out of it or the tree
  // changes while it is removed. Throws FileError (noSuchFile when nothing is there).
  static void removeItem(const path& p);
  // The same, but a missing item is not an error; returns whether something was removed.
  static bool removeItemIfExists(const path& p);

  // Moves (renames) an item; fails with fileWriteFileExists when `to` already exists. Moving
  // across file systems copies regular files and then removes the source.
  static void moveItem(const path& from, const path& to);
  // Puts `replacement` in the place of `original` (which may or may not exist) and consumes
  // `replacement`. A file replaces a file atomically (rename); a folder replacing a folder
  // exchanges the two atomically and then removes the old one.
  static void replaceItem(const path& original, const path& replacement);

  // Writes `data` to `p` atomically: to a temporary file in the same folder, flushed to disk,
  // then renamed over `p`, so readers see either the old or the whole new content. A new file
  // gets mode 0644; a replaced file keeps its mode.
  static void writeAtomically(const path& p, std::string_view data);
  // Reads a whole file. Throws FileError.
  static std::string readFile(const path& p);
  // Writes a whole file (create or truncate), not atomically. Throws FileError.
  static void writeFile(const path& p, std::string_view data);

  // Creates a new empty file "<prefix><random><suffix>" in `folder` (mode 0600) and returns
  // its path. Throws FileError.
  static path makeTemporaryFile(const path& folder, std::string_view prefix,
                                std::string_view suffix = "");
  // Creates a new folder "<prefix><random>" in `folder` (mode 0700) and returns its path.
  static path makeTemporaryDirectory(const path& folder, std::string_view prefix);
};

}  // namespace foundation
