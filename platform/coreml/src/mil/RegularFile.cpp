/*
 * Opens a file by path, accepts it only if fstat reports a regular file, and hands out its bytes
 * through positioned reads that leave the descriptor's own offset alone.
 */
#include "mil/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "coreml/MLModelError.h"

namespace coreml::mil {

namespace {

[[noreturn]] void refuse(const std::string& what) {
  throw MLModelError(MLModelError::Code::io, what);
}

}  // namespace

RegularFile::RegularFile(const std::filesystem::path& path, const std::string& name) : name_(name) {
  // Without O_NONBLOCK the open of a pipe waits for a writer; the type is only known after it.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) refuse("cannot open " + name + ": " + std::strerror(errno));
  struct stat info {};
  // The destructor does not run for a constructor that throws, so the descriptor has to be closed
  // here before refusing.
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    refuse(name + " is not a regular file");
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  size_ = static_cast<std::uint64_t>(info.st_size);
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RegularFile::readAll() const {
  std::string bytes(static_cast<std::size_t>(size_), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the file ended before the size noted at opening, so a file that has
    // since shrunk is an error, not a short string.
    if (n <= 0) refuse("cannot read " + name_);
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace coreml::mil
