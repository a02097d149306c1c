#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace foundation {

// An open file, closed when the object goes away (RAII). Every failure throws FileError
// naming the file. Moveable, not copyable; one thread at a time.
class FileHandle {
 public:
  // Existing file, read only.
  static FileHandle forReading(const std::filesystem::path& path);
  // Existing file, write only, positioned at its start (nothing is truncated).
  static FileHandle forWriting(const std::filesystem::path& path);
  // Existing file, read and write.
  static FileHandle forUpdating(const std::filesystem::path& path);
  // New or emptied file (mode 0644), write only.
  static FileHandle creatingTruncated(const std::filesystem::path& path);

  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool isOpen() const noexcept { return fd_ >= 0; }
  const std::filesystem::path& path() const noexcept { return path_; }
  int descriptor() const noexcept { return fd_; }

  // Writes all of `data` at the current offset.
  void write(std::span<const std::uint8_t> data);
  void write(std::string_view data);
  // Reads up to `count` bytes (fewer only at the end of the file).
  std::string read(std::size_t count);
  std::string readToEnd();

  std::uint64_t offset() const;
  // Moves to the end and returns the new offset (the file's length).
  std::uint64_t seekToEnd();
  void seek(std::uint64_t offset);
  // Cuts (or extends) the file to `length` bytes and moves there.
  void truncate(std::uint64_t length);
  // Flushes the file's data to the storage device.
  void synchronize();
  // Closes now, reporting an error the destructor would have to ignore. Idempotent.
  void close();

 private:
  FileHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  static FileHandle open(const std::filesystem::path& path, int flags, bool reading);

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace foundation
