/*
 * Fills bytes_ with kernel randomness, marks them as a version 4 UUID and prints them as
 * upper-case hexadecimal.
 */
#include "foundation/UUID.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace foundation {

UUID::UUID() {
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so the loop goes on from got.
  while (got < bytes_.size()) {
    ssize_t n = ::getrandom(bytes_.data() + got, bytes_.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes_.size()) {
    // No kernel randomness (very old kernel or seccomp): fall back to the library's source.
    std::random_device device;
    for (auto& b : bytes_) b = static_cast<std::uint8_t>(device());
  }
  // Only the high four bits change: 0xAB becomes 0x4B.
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);  // version 4
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
}

std::string UUID::uuidString() const {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes_[i] >> 4];
    text += hex[bytes_[i] & 0x0F];
  }
  return text;
}

}  // namespace foundation
