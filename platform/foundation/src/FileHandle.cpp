/*
 * Owns one file descriptor together with its path, which is kept for error messages. A descriptor
 * of -1 means that no file is held; moving from a handle or closing it leaves it so, and the
 * descriptor is not closed twice. Reads, writes and seeks share the system's file offset, so each
 * one starts where the last ended. Failures become FileError, apart from interrupted calls and the
 * closes made by the destructor or a move assignment.
 */
#include "foundation/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "foundation/FileError.h"

namespace foundation {

FileHandle FileHandle::open(const std::filesystem::path& path, int flags, bool reading) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started by exec. The mode matters
  // only with O_CREAT, and the umask still applies to it.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError::fromErrno(errno, "open", path, reading);
  return FileHandle(fd, path);
}

FileHandle FileHandle::forReading(const std::filesystem::path& path) {
  return open(path, O_RDONLY, true);
}
FileHandle FileHandle::forWriting(const std::filesystem::path& path) {
  return open(path, O_WRONLY, false);
}
FileHandle FileHandle::forUpdating(const std::filesystem::path& path) {
  return open(path, O_RDWR, false);
}
FileHandle FileHandle::creatingTruncated(const std::filesystem::path& path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC, false);
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-assignment would close the file and then keep the closed descriptor's
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void FileHandle::write(std::span<const std::uint8_t> data) {
  if (fd_ < 0) throw FileError::fromErrno(EBADF, "write", path_, false);
  const std::uint8_t* cursor = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // The system may accept only part of the data, so the loop goes on from the first unwritten
    // byte. When an error is thrown, earlier parts are already in the file.
    ssize_t n = ::write(fd_, cursor, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError::fromErrno(errno, "write", path_, false);
    }
    cursor += n;
    left -= static_cast<std::size_t>(n);
  }
}

void FileHandle::write(std::string_view data) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Keeps reading until `count` bytes have arrived or the file ends, so a shorter result means the
// end was reached, and an empty one that nothing was left.
std::string FileHandle::read(std::size_t count) {
  if (fd_ < 0) throw FileError::fromErrno(EBADF, "read", path_, true);
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::read(fd_, out.data() + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError::fromErrno(errno, "read", path_, true);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Starts at the current offset, not at the beginning. With 150000 bytes left the chunks are 65536,
// 65536 and 18928, and an empty one ends the loop.
std::string FileHandle::readToEnd() {
  std::string out;
  for (;;) {
    std::string chunk = read(1 << 16);
    if (chunk.empty()) return out;
    out += chunk;
  }
}

std::uint64_t FileHandle::offset() const {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) throw FileError::fromErrno(errno, "seek in", path_, true);
  return static_cast<std::uint64_t>(at);
}

std::uint64_t FileHandle::seekToEnd() {
  off_t at = ::lseek(fd_, 0, SEEK_END);
  if (at < 0) throw FileError::fromErrno(errno, "seek in", path_, true);
  return static_cast<std::uint64_t>(at);
}

void FileHandle::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    throw FileError::fromErrno(errno, "seek in", path_, true);
  }
}

void FileHandle::truncate(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    throw FileError::fromErrno(errno, "truncate", path_, false);
  }
  // ftruncate does not move the offset; without this seek, a write after shortening could start
  // beyond the new end and leave a gap of zeros.
  seek(length);
}

void FileHandle::synchronize() {
  if (::fsync(fd_) != 0) throw FileError::fromErrno(errno, "synchronize", path_, false);
}

void FileHandle::close() {
  if (fd_ < 0) return;
  // The descriptor is given up before the call, so even when this throws, the destructor does not
  // close the same number again, which might by then belong to another file.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) throw FileError::fromErrno(errno, "close", path_, false);
}

}  // namespace foundation
