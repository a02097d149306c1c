#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/CancellationToken.h"

namespace cryptokit {

// Lower-case hexadecimal text of bytes ("e3b0c442…").
std::string hexString(std::span<const std::uint8_t> bytes);

// Streaming hash over OpenSSL's EVP interface. Feed data with `update` any number of times,
// then `finalize` once; the hasher cannot be reused after finalize (a further update or
// finalize throws CryptoError). Moveable, not copyable.
class Hasher {
 public:
  enum class Algorithm { sha256, sha1 };

  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The raw digest (32 bytes for SHA-256, 20 for SHA-1), and the same as lower-case hex.
  std::basic_string<std::uint8_t> finalize();
  std::string finalizeHex();

  std::size_t digestSize() const noexcept;

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  Algorithm algorithm_;
};

// Feeds the file at `path` into `hasher` in chunks of `chunkSize` bytes (memory stays flat
// for any file size) and returns the number of bytes read. Checks `cancellation` between
// chunks and throws platform::CancellationError when it is cancelled. Throws CryptoError
// (fileUnreadable) when the file cannot be opened or read.
std::uint64_t updateWithFile(Hasher& hasher, const std::filesystem::path& path,
                             const platform::CancellationToken* cancellation = nullptr,
                             std::size_t chunkSize = 1 << 20);

}  // namespace cryptokit
