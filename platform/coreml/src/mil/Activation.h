#pragma once

#include <cstdint>

namespace coreml::mil {

enum class Activation : std::uint8_t { relu, sigmoid, silu, geluExact, geluTanh, geluSigmoid };

// Applies an activation to n values in place, with the formulas of the stand-alone
// operations (a fused step and the operations it replaces agree to rounding).
void applyActivation(Activation a, float* values, std::int64_t n);

}  // namespace coreml::mil
