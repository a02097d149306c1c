#include "Engine/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/FileError.h"

namespace parlune {

InstallLock::InstallLock(const std::filesystem::path& modelsFolder) {
  std::error_code ec;
  std::filesystem::create_directories(modelsFolder, ec);
  const auto file = modelsFolder / ".install.lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw foundation::FileError::fromErrno(errno, "open", file, false);
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    throw foundation::FileError::fromErrno(error, "lock", file, false);
  }
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace parlune
