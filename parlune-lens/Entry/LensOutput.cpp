/*
 * Writes the program's results and messages straight to descriptors 1 and 2, giving up silently on
 * a write error.
 */
#include "Entry/LensOutput.h"

#include <unistd.h>

#include <cerrno>

namespace parlune::lens {
namespace {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the bytes; the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void FileDescriptorOutput::writeStandardOutput(std::string_view bytes) { writeAll(1, bytes); }
void FileDescriptorOutput::writeStandardError(std::string_view bytes) { writeAll(2, bytes); }

}  // namespace parlune::lens
