/*
 * Exposes a regular file's bytes as one read-only block, memory-mapped when possible and otherwise
 * read into a string. data_ and size_ describe the block in both cases, and mapped_ records which
 * kind it is, so that reset() unmaps only what was mapped. Moves hand the block over and leave the
 * source empty.
 */
#include "foundation/MappedFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "foundation/FileError.h"
#include "foundation/FileHandle.h"

namespace foundation {

MappedFile::MappedFile(const std::filesystem::path& path) {
  auto handle = FileHandle::forReading(path);
  struct stat st {};
  if (::fstat(handle.descriptor(), &st) != 0) throw FileError::fromErrno(errno, "read", path, true);
  if (!S_ISREG(st.st_mode)) throw FileError::fromErrno(EISDIR, "read", path, true);
  // mmap rejects a length of zero, so an empty file takes the copy path below, as does a file
  // whose mapping fails.
  if (st.st_size > 0) {
    void* address = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE,
                           handle.descriptor(), 0);
    if (address != MAP_FAILED) {
      data_ = static_cast<const std::uint8_t*>(address);
      size_ = static_cast<std::size_t>(st.st_size);
      mapped_ = true;
      // The mapping stays valid after the handle closes its descriptor.
      return;
    }
  }
  copy_ = handle.readToEnd();
  data_ = reinterpret_cast<const std::uint8_t*>(copy_.data());
  size_ = copy_.size();
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() noexcept {
  // Must run before the fields are cleared, as munmap needs the original address and length.
  if (mapped_ && data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
  copy_.clear();
}

MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    mapped_ = std::exchange(other.mapped_, false);
    size_ = std::exchange(other.size_, 0);
    copy_ = std::move(other.copy_);
    const std::uint8_t* data = std::exchange(other.data_, nullptr);
    // A copied file's bytes moved with the string (its buffer may have moved too).
    data_ = mapped_ ? data : reinterpret_cast<const std::uint8_t*>(copy_.data());
    other.copy_.clear();
  }
  return *this;
}

}  // namespace foundation
