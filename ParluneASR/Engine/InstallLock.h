#pragma once

#include <filesystem>

namespace parlune {

// An inter-process lock over downloading and installing models into one models folder: two
// programs preparing at once would otherwise share the same ".partial" files and both fail. The
// second waits on the lock and then finds the models the first installed.
//
// The lock is a `flock` on the file ".install.lock" inside the folder (created with the folder
// when missing), held from construction to destruction; the kernel releases it if the process
// dies. Not reentrant within a process: hold one at a time.
//
// `Purpose::change` is for a caller that will write into the folder: the folder is made when
// missing and any failure throws the platform's file error naming the folder or the lock file.
// `Purpose::read` is for a caller that only loads installed models: a shared or read-only
// install must stay usable, so the lock file is opened for reading when it cannot be opened
// for writing (a `flock` needs no write access), and when it cannot be opened at all the lock
// holds nothing and the caller goes on.
class InstallLock {
 public:
  enum class Purpose { change, read };

  explicit InstallLock(const std::filesystem::path& modelsFolder,
                       Purpose purpose = Purpose::change);
  ~InstallLock();
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

  // False only for a `Purpose::read` lock that could not be taken.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace parlune
