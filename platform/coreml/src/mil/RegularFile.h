#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace coreml::mil {

// A file of a compiled model folder, open for reading. Only a regular file is opened: a pipe
// in place of model.mil or weight.bin would block the load for ever (an open for reading
// waits for a writer) and a device may never end. The open itself never waits, and anything
// but a regular file is refused by name before a byte is read.
//
// Errors: the constructor throws MLModelError(io) with "<name> is not a regular file" or
// "cannot open <name>: <reason>", `name` being how the caller's messages name the file.
class RegularFile {
 public:
  RegularFile(const std::filesystem::path& path, const std::string& name);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  int descriptor() const noexcept { return fd_; }
  std::uint64_t size() const noexcept { return size_; }

  // The whole file (its size when opened); throws MLModelError(io) "cannot read <name>".
  std::string readAll() const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string name_;
};

}  // namespace coreml::mil
