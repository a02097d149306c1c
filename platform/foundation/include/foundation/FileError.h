#pragma once

#include <filesystem>
#include <string>

#include "platform/Error.h"

namespace foundation {

// File-system failures, in the platform's Cocoa error domain so that callers can test the
// codes they know ("no such file" is 4 or 260; user-cancelled is 3072). The POSIX errno that
// caused the failure, when there was one, is kept beside the code.
class FileError : public platform::Error {
 public:
  enum class Code {
    noSuchFile = 4,
    userCancelled = 3072,
    fileReadUnknown = 256,
    fileReadNoPermission = 257,
    fileReadInvalidFileName = 258,
    fileReadCorruptFile = 259,
    fileReadNoSuchFile = 260,
    fileWriteUnknown = 512,
    fileWriteNoPermission = 513,
    fileWriteInvalidFileName = 514,
    fileWriteFileExists = 516,
    fileWriteOutOfSpace = 640,
    fileWriteVolumeReadOnly = 642,
  };

  FileError(Code code, std::string description, int posixCode = 0);

  // Builds the error for a failed system call: `verb` says what was being done ("read",
  // "remove", …), `reading` picks the read- or write-side code for errors that have both.
  static FileError fromErrno(int error, const std::string& verb, const std::filesystem::path& path,
                             bool reading);

  Code kind() const noexcept { return kind_; }
  int posixCode() const noexcept { return posixCode_; }
  bool isCancellation() const override { return kind_ == Code::userCancelled; }
  // True for every flavour of "the item is not there" (4, 260, or ENOENT).
  bool isNotFound() const noexcept;

 private:
  Code kind_;
  int posixCode_;
};

}  // namespace foundation
