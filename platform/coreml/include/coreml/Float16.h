#pragma once

#include <cstddef>
#include <cstdint>

namespace coreml {

// IEEE 754 half-precision conversion, round to nearest even. Subnormals and infinities are
// kept; every NaN becomes the default quiet NaN (0x7E00).
std::uint16_t floatToHalf(float value) noexcept;
float halfToFloat(std::uint16_t bits) noexcept;

void floatToHalf(const float* src, std::uint16_t* dst, std::size_t count) noexcept;
void halfToFloat(const std::uint16_t* src, float* dst, std::size_t count) noexcept;

}  // namespace coreml
