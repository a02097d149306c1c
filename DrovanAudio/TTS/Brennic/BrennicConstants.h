/*
 * Holds the model variant, a small value type that selects names, repository and latent width, and
 * the numeric limits of the synthesizer. The variant wraps a plain enum so that it can carry
 * methods and still be compared, hashed and used in constant expressions.
 */
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Catalogue/Repo.h"

namespace drovan {

// The two Brennic model sizes. Created from exactly "micro" or "nano".
class BrennicVariant {
 public:
  enum Value { micro, nano };

  // Not explicit on purpose of use: a bare BrennicVariant::micro converts wherever a variant is
  // expected.
  constexpr BrennicVariant(Value value) : value_(value) {}
  static std::optional<BrennicVariant> fromRawValue(std::string_view raw);
  static constexpr std::array<Value, 2> allCases = {micro, nano};

  constexpr Value value() const noexcept { return value_; }
  std::string rawValue() const { return value_ == micro ? "micro" : "nano"; }
  std::string subdirectory() const { return rawValue(); }
  Repo repo() const noexcept;

  friend constexpr bool operator==(BrennicVariant a, BrennicVariant b) {
    return a.value_ == b.value_;
  }

 private:
  Value value_;
};

// The fixed numbers of the Brennic synthesizer.
namespace BrennicConstants {
inline constexpr int sampleRate = 24000;
inline constexpr int hopLength = 256;
inline constexpr int encoderTokens = 512;
inline constexpr int maxFrames = 2048;
// The buckets ascend and the last equals maxFrames; change the two together.
inline constexpr std::array<int, 8> frameBuckets = {256, 384, 512, 640, 768, 896, 1024, 2048};
inline constexpr int maxPhonemeChunkChars = 240;
inline constexpr float defaultNoiseScale = 0.667f;
inline constexpr float defaultSpeed = 1.0f;
inline constexpr double edgeFadeMs = 5.0;
// Channels of the latent between the encoder and the synthesizer.
constexpr int interChannels(BrennicVariant variant) noexcept {
  return variant.value() == BrennicVariant::micro ? 192 : 128;
}
}  // namespace BrennicConstants

}  // namespace drovan

// Hashes the same value that operator== compares, so equal variants have equal hashes, as
// unordered containers require.
template <>
struct std::hash<drovan::BrennicVariant> {
  std::size_t operator()(drovan::BrennicVariant variant) const noexcept {
    return std::hash<int>()(static_cast<int>(variant.value()));
  }
};
