#pragma once

#include <filesystem>
#include <string_view>

namespace foundation {

// Paths that come from outside (a hub listing, a manifest) and are joined to a local folder
// must stay inside it. A safe relative path is non-empty, does not start with "/", contains
// no NUL, and none of its "/"-separated segments is empty, "." or "..".
bool isSafeRelativePath(std::string_view relative) noexcept;

// `base / relative` after checking `relative` as above; throws FileError
// (fileWriteInvalidFileName) naming the rejected path otherwise.
std::filesystem::path safeJoin(const std::filesystem::path& base, std::string_view relative);

}  // namespace foundation
