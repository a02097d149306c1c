#pragma once

#include <optional>
#include <string_view>

namespace drovan {

// Which compute unit a PocketTTS model set is built for.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

// "gpu", "ane" or "ane-state".
constexpr std::string_view rawValue(PocketTtsModelPlacement placement) noexcept {
  switch (placement) {
    case PocketTtsModelPlacement::ane:
      return "ane";
    case PocketTtsModelPlacement::aneState:
      return "ane-state";
    case PocketTtsModelPlacement::gpu:
      break;
  }
  return "gpu";
}

// Exact match of a raw value; anything else gives none.
constexpr std::optional<PocketTtsModelPlacement> pocketTtsModelPlacement(
    std::string_view raw) noexcept {
  for (auto placement : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane,
                         PocketTtsModelPlacement::aneState}) {
    if (rawValue(placement) == raw) return placement;
  }
  return std::nullopt;
}

}  // namespace drovan
