/*
 * Looks up plain files that lie directly in one folder, and finds the folder of the running
 * program. A failed status check counts as absent; a failure to find the program throws a
 * FileError.
 */
#include "foundation/Bundle.h"

#include <string>
#include <system_error>

#include "foundation/FileError.h"
#include "foundation/RelativePath.h"

namespace foundation {

bool Bundle::exists() const {
  std::error_code error;
  return std::filesystem::is_directory(path_, error);
}

std::optional<std::filesystem::path> Bundle::url(std::string_view name,
                                                 std::string_view extension) const {
  // The dot is added here, so "config" with "json" looks for "config.json"; an empty extension
  // leaves the name as given.
  std::string file(name);
  if (!extension.empty()) {
    file += '.';
    file += extension;
  }
  // A name that climbs out of the folder or names a subfolder is not a resource of it.
  if (!isSafeRelativePath(file) || file.find('/') != std::string::npos) return std::nullopt;
  auto candidate = path_ / file;
  std::error_code error;
  if (!std::filesystem::is_regular_file(candidate, error)) return std::nullopt;
  return candidate;
}

std::filesystem::path Bundle::executableDirectory() {
  static const std::filesystem::path self = "/proc/self/exe";
  std::error_code error;
  // The link itself lies in /proc/self, so it must be resolved before its parent is the program's
  // folder.
  const auto program = std::filesystem::canonical(self, error);
  if (error) throw FileError::fromErrno(error.value(), "resolve", self, true);
  return program.parent_path();
}

}  // namespace foundation
