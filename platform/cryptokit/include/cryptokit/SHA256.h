#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "cryptokit/Hasher.h"

namespace cryptokit {

// SHA-256, the digest that model files are verified by.
class SHA256 : public Hasher {
 public:
  static constexpr std::size_t byteCount = 32;
  SHA256() : Hasher(Algorithm::sha256) {}
  // One-shot digests as lower-case hex.
  static std::string hash(std::string_view data);
  static std::string hash(std::span<const std::uint8_t> data);
};

// Lower-case hex SHA-256 of a whole file, read in chunks (see updateWithFile).
std::string sha256OfFile(const std::filesystem::path& path,
                         const platform::CancellationToken* cancellation = nullptr);

}  // namespace cryptokit
