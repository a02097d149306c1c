#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace drovan {

// Output length the Chatterbox Nano flow and vocoder models accept ("standard", "extended").
// The standard pair takes 500 speech tokens (1000 mel frames, 20 s of audio), the extended
// pair twice that. Both share the language model.
enum class ChatterboxNanoOutputCapacity { standard, extended };

namespace ChatterboxNanoOutputCapacities {

inline constexpr std::array<ChatterboxNanoOutputCapacity, 2> allCases = {
    ChatterboxNanoOutputCapacity::standard, ChatterboxNanoOutputCapacity::extended};

constexpr std::string_view rawValue(ChatterboxNanoOutputCapacity capacity) noexcept {
  return capacity == ChatterboxNanoOutputCapacity::extended ? "extended" : "standard";
}

// Exactly "standard" or "extended"; nothing for any other spelling.
constexpr std::optional<ChatterboxNanoOutputCapacity> fromRawValue(std::string_view raw) noexcept {
  for (auto capacity : allCases) {
    if (rawValue(capacity) == raw) return capacity;
  }
  return std::nullopt;
}

// Token length of the flow model.
constexpr int flowTokenBucket(ChatterboxNanoOutputCapacity capacity) noexcept {
  return capacity == ChatterboxNanoOutputCapacity::extended ? 1000 : 500;
}

// Mel frames of the flow and vocoder models (two per speech token).
constexpr int melFrameBucket(ChatterboxNanoOutputCapacity capacity) noexcept {
  return 2 * flowTokenBucket(capacity);
}

// Speech tokens one generation may produce: the flow bucket minus the voice's prompt tokens
// minus the three trailing silence tokens, never below 0.
constexpr long long generationBudget(ChatterboxNanoOutputCapacity capacity,
                                     long long promptTokens) noexcept {
  const long long budget = flowTokenBucket(capacity) - promptTokens - 3;
  return budget < 0 ? 0 : budget;
}

}  // namespace ChatterboxNanoOutputCapacities
}  // namespace drovan
