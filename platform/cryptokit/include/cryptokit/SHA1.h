#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "cryptokit/Hasher.h"

namespace cryptokit {

// SHA-1, only for content identifiers (git blob ids); not for security.
class SHA1 : public Hasher {
 public:
  static constexpr std::size_t byteCount = 20;
  SHA1() : Hasher(Algorithm::sha1) {}
  static std::string hash(std::string_view data);
  static std::string hash(std::span<const std::uint8_t> data);
};

}  // namespace cryptokit
