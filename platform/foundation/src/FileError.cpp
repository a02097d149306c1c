/*
 * Turns an errno value into an error that carries a platform code, a readable message and the
 * original number. Several errno values share one code, and `reading` picks the read or write
 * variant where the switch distinguishes them.
 */
#include "foundation/FileError.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace foundation {

FileError::FileError(Code code, std::string description, int posixCode)
    : platform::Error("NSCocoaErrorDomain", static_cast<long>(code), std::move(description)),
      kind_(code),
      posixCode_(posixCode) {}

FileError FileError::fromErrno(int error, const std::string& verb,
                               const std::filesystem::path& path, bool reading) {
  Code code;
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      code = reading ? Code::fileReadNoSuchFile : Code::noSuchFile;
      break;
    case EACCES:
    case EPERM:
      code = reading ? Code::fileReadNoPermission : Code::fileWriteNoPermission;
      break;
    case EEXIST:
    case ENOTEMPTY:
      // `reading` plays no part here, nor for a full disk or quota or a read-only volume.
      code = Code::fileWriteFileExists;
      break;
    case ENOSPC:
    case EDQUOT:
      code = Code::fileWriteOutOfSpace;
      break;
    case EROFS:
      code = Code::fileWriteVolumeReadOnly;
      break;
    case ENAMETOOLONG:
    case EINVAL:
      code = reading ? Code::fileReadInvalidFileName : Code::fileWriteInvalidFileName;
      break;
    default:
      code = reading ? Code::fileReadUnknown : Code::fileWriteUnknown;
      break;
  }
  // The hexadecimal escapes are the UTF-8 bytes of curly quotation marks around the path.
  return FileError(code,
                   "Could not " + verb + " \xE2\x80\x9C" + path.string() +
                       "\xE2\x80\x9D: " + std::strerror(error),
                   error);
}

// ENOTDIR counts as not found through its code; the errno test also catches an ENOENT error built
// with another code.
bool FileError::isNotFound() const noexcept {
  return kind_ == Code::noSuchFile || kind_ == Code::fileReadNoSuchFile || posixCode_ == ENOENT;
}

}  // namespace foundation
