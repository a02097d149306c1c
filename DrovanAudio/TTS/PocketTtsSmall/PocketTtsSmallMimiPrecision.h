#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace drovan {

// How a compact pack turns latent frames into audio: `fp32` runs "generate" and then the
// separate CPU Mimi decoder per frame; `fp16Fused` runs "generate_decode", which does both in
// one prediction.
enum class PocketTtsSmallMimiPrecision { fp32, fp16Fused };

namespace PocketTtsSmallMimiPrecisions {
inline constexpr std::array<PocketTtsSmallMimiPrecision, 2> allCases = {
    PocketTtsSmallMimiPrecision::fp32, PocketTtsSmallMimiPrecision::fp16Fused};

// "fp32" or "fp16-fused".
constexpr std::string_view rawValue(PocketTtsSmallMimiPrecision precision) noexcept {
  return precision == PocketTtsSmallMimiPrecision::fp32 ? "fp32" : "fp16-fused";
}
// "fp32" or "fp16Fused", as messages name the case.
constexpr std::string_view caseName(PocketTtsSmallMimiPrecision precision) noexcept {
  return precision == PocketTtsSmallMimiPrecision::fp32 ? "fp32" : "fp16Fused";
}
constexpr std::optional<PocketTtsSmallMimiPrecision> fromRawValue(std::string_view raw) noexcept {
  for (const auto precision : allCases) {
    if (rawValue(precision) == raw) return precision;
  }
  return std::nullopt;
}
}  // namespace PocketTtsSmallMimiPrecisions

}  // namespace drovan
