#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace foundation {

// A whole file's bytes, read only, mapped into memory when the system allows it (the
// platform's "mapped if safe" reading); an empty file or one on a file system that cannot
// be mapped is read into memory instead. The bytes stay valid for the object's life even if
// the file is removed; a file truncated by someone else while mapped is the caller's risk,
// as on every system. Moveable, not copyable.
class MappedFile {
 public:
  // Throws FileError when the file cannot be opened or read.
  explicit MappedFile(const std::filesystem::path& path);
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool isMapped() const noexcept { return mapped_; }

 private:
  void reset() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::string copy_;  // the bytes when the file could not be mapped
};

}  // namespace foundation
