#pragma once

#include <string>
#include <string_view>

namespace drovan {

// Rewrites numbers written with digits (dates, clock times, money, percentages, fractions,
// decimals, integers) into Chinese number words. Stateless; text without digits comes back
// unchanged.
namespace MandarinNumberNormalizer {

std::string normalize(std::string_view text);

}  // namespace MandarinNumberNormalizer

}  // namespace drovan
