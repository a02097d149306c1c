/*
 * Accepts a relative path only if each segment is a real name, then joins it to a base directory.
 * The check looks at the text alone and does not consult the file system.
 */
#include "foundation/RelativePath.h"

#include <string>

#include "foundation/FileError.h"

namespace foundation {

bool isSafeRelativePath(std::string_view relative) noexcept {
  if (relative.empty() || relative.front() == '/') return false;
  if (relative.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound includes size() so that a trailing slash is caught: "a/" leaves start at 2, which
  // yields an empty last segment.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view segment = relative.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::filesystem::path safeJoin(const std::filesystem::path& base, std::string_view relative) {
  if (!isSafeRelativePath(relative)) {
    std::string shown(relative);
    for (auto& c : shown) {
      // A NUL would cut the message short wherever it is read as a C string.
      if (c == '\0') c = '?';
    }
    throw FileError(FileError::Code::fileWriteInvalidFileName,
                    "The path \xE2\x80\x9C" + shown +
                        "\xE2\x80\x9D is not a safe relative path (it must not be empty or "
                        "absolute, nor contain empty, \".\" or \"..\" segments).");
  }
  return base / std::string(relative);
}

}  // namespace foundation
