#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "Shared/Catalogue/Repo.h"

namespace drovan {

// The two CTC models vocabulary boosting can listen with.
enum class CtcModelVariant { ctc110m, ctc06b };

inline constexpr std::array<CtcModelVariant, 2> allCtcModelVariants{CtcModelVariant::ctc110m,
                                                                    CtcModelVariant::ctc06b};

// "ctc110m", "ctc06b".
std::string_view rawValue(CtcModelVariant variant);
// Exact, case-sensitive match of a raw value; nothing for anything else.
std::optional<CtcModelVariant> ctcModelVariant(std::string_view rawValue);
// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
std::string_view displayName(CtcModelVariant variant);
Repo repo(CtcModelVariant variant);

}  // namespace drovan
