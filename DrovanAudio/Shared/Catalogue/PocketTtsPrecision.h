#pragma once

#include <string_view>

namespace drovan {

// Weights of the PocketTTS flow-LM step model under the gpu placement.
enum class PocketTtsPrecision { fp16, int8 };

// The case name, as log lines write it: "fp16" or "int8".
constexpr std::string_view caseName(PocketTtsPrecision precision) noexcept {
  return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

}  // namespace drovan
