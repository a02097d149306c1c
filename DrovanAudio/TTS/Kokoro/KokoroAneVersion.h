#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace drovan {

// The model generation a Kokoro store runs: the seven-stage chain or the pinned third
// generation pipeline.
enum class KokoroAneVersion { legacy, v3 };

namespace KokoroAneVersions {

inline constexpr std::array<KokoroAneVersion, 2> allCases = {KokoroAneVersion::legacy,
                                                             KokoroAneVersion::v3};

constexpr std::string_view rawValue(KokoroAneVersion version) noexcept {
  return version == KokoroAneVersion::legacy ? "legacy" : "v3";
}

constexpr std::optional<KokoroAneVersion> fromRawValue(std::string_view rawValue) noexcept {
  if (rawValue == "legacy") return KokoroAneVersion::legacy;
  if (rawValue == "v3") return KokoroAneVersion::v3;
  return std::nullopt;
}

}  // namespace KokoroAneVersions
}  // namespace drovan
