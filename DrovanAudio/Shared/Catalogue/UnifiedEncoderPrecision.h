#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace drovan {

// Weight precision of a unified streaming/offline encoder. It picks the encoder bundle (the
// decoder and joint exist once) and how the encoder's compute units are chosen.
enum class UnifiedEncoderPrecision { int8, fp16 };

inline constexpr std::array<UnifiedEncoderPrecision, 2> allUnifiedEncoderPrecisions = {
    UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16};

inline constexpr std::string_view rawValue(UnifiedEncoderPrecision precision) {
  return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

// Exactly "int8" or "fp16".
inline std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecision(std::string_view raw) {
  for (const auto precision : allUnifiedEncoderPrecisions) {
    if (rawValue(precision) == raw) return precision;
  }
  return std::nullopt;
}

}  // namespace drovan
