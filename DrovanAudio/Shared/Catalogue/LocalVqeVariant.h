/*
 * Maps the two enhancer versions to the texts "v1.3" and "v1.2" and back; the way back walks the
 * case list and compares exact spellings, so "1.3" or "V1.3" gives nullopt rather than a default.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// Voice-quality enhancer model versions.
enum class LocalVqeVariant { v13, v12 };

inline constexpr std::array<LocalVqeVariant, 2> allLocalVqeVariants{LocalVqeVariant::v13,
                                                                    LocalVqeVariant::v12};

inline std::string rawValue(LocalVqeVariant variant) {
  return variant == LocalVqeVariant::v13 ? "v1.3" : "v1.2";
}

inline std::optional<LocalVqeVariant> localVqeVariantFromRawValue(std::string_view raw) {
  for (auto variant : allLocalVqeVariants) {
    if (rawValue(variant) == raw) return variant;
  }
  return std::nullopt;
}

}  // namespace drovan
