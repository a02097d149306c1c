#pragma once

#include <filesystem>

namespace parlune {

// An inter-process lock over downloading and installing models into one models folder: two
// programs preparing at once would otherwise share the same ".partial" files and both fail. The
// second waits on the lock and then finds the models the first installed.
//
// The lock is a `flock` on the file ".install.lock" inside the folder (created with the folder
// when missing), held from construction to destruction; the kernel releases it if the process
// dies. Throws the platform's file error when the lock file cannot be opened. Not reentrant
// within a process: hold one at a time.
class InstallLock {
 public:
  explicit InstallLock(const std::filesystem::path& modelsFolder);
  ~InstallLock();
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace parlune
