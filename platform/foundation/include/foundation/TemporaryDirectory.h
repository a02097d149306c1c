#pragma once

#include <filesystem>
#include <string_view>

namespace foundation {

// A fresh private folder that is removed with everything in it when the object goes away
// (unless released). Moveable, not copyable.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(std::string_view prefix = "drovan-");
  TemporaryDirectory(const std::filesystem::path& parent, std::string_view prefix);
  ~TemporaryDirectory();
  TemporaryDirectory(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory& operator=(TemporaryDirectory&& other) noexcept;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  // Keeps the folder on disk; the object forgets it.
  std::filesystem::path release() noexcept;

 private:
  void removeNow() noexcept;
  std::filesystem::path path_;
};

}  // namespace foundation
