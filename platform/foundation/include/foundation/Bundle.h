#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace foundation {

// A folder of resource files shipped with the program, looked up by name and extension. The
// folder is not checked when the value is made: ask exists() before relying on it.
class Bundle {
 public:
  explicit Bundle(std::filesystem::path folder) : path_(std::move(folder)) {}

  const std::filesystem::path& bundlePath() const noexcept { return path_; }
  // True when the folder is there (a directory, symbolic links followed).
  bool exists() const;
  // The file "<name>.<extension>" (just "<name>" for an empty extension) inside the folder,
  // or none when no regular file of that name is there.
  std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension) const;

  // The folder holding the running program, from /proc/self/exe with links resolved. Throws
  // FileError when the link cannot be read.
  static std::filesystem::path executableDirectory();

 private:
  std::filesystem::path path_;
};

}  // namespace foundation
