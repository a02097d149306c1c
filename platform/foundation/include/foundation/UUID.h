#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace foundation {

// A random (version 4) UUID, written as the platform writes them: upper-case hexadecimal
// in 8-4-4-4-12 groups ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
class UUID {
 public:
  // Fresh random bytes from the kernel.
  UUID();
  explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  std::string uuidString() const;

  friend bool operator==(const UUID&, const UUID&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace foundation
