#include "Engine/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/FileError.h"

namespace parlune {

InstallLock::InstallLock(const std::filesystem::path& modelsFolder, Purpose purpose) {
  const auto file = modelsFolder / ".install.lock";
  if (purpose == Purpose::change) {
    std::error_code ec;
    std::filesystem::create_directories(modelsFolder, ec);
    // A path component that is a file (XDG_DATA_HOME naming one, say) is reported by the folder
    // that cannot be made, not by the lock file inside it.
    if (ec)
      throw foundation::FileError::fromErrno(ec.value(), "create the folder", modelsFolder, false);
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw foundation::FileError::fromErrno(errno, "open", file, false);
  } else {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;  // nothing to change: reading needs no lock of its own
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (purpose == Purpose::read) return;
    throw foundation::FileError::fromErrno(error, "lock", file, false);
  }
}

InstallLock::~InstallLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace parlune
