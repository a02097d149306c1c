/*
 * Converts between 32-bit floats and 16-bit halves by moving sign, exponent and mantissa bits with
 * integer arithmetic; the array forms apply the scalar ones element by element.
 */
#include "coreml/Float16.h"

#include <cstring>

namespace coreml {

std::uint16_t floatToHalf(float value) noexcept {
  std::uint32_t x;
  std::memcpy(&x, &value, 4);
  std::uint32_t sign = (x >> 16) & 0x8000u;
  std::uint32_t exp = (x >> 23) & 0xFFu;
  std::uint32_t mant = x & 0x7FFFFFu;
  if (exp == 0xFF) {
    if (mant != 0) return 0x7E00;  // every NaN becomes the default quiet NaN
    return static_cast<std::uint16_t>(sign | 0x7C00u);
  }
  // Rebias the exponent from 127 to 15, so 1.0 (exponent 127) gets e = 15.
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    // Smaller magnitudes round to a signed zero. At e = -10, exactly 2^-25 is a tie that goes to
    // zero, and anything above it becomes the smallest subnormal.
    if (e < -10) return static_cast<std::uint16_t>(sign);
    // Subnormal half: shift the mantissa (with its implicit bit) into place, round to even.
    mant |= 0x800000u;
    int shift = 14 - e;
    std::uint32_t half = mant >> shift;
    std::uint32_t rem = mant & ((1u << shift) - 1u);
    std::uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  std::uint32_t rem = mant & 0x1FFFu;
  // 65520 gives half 0x7BFF with rem 0x1000, a tie on an odd value, so it rounds up to 0x7C00.
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;  // may carry into inf: correct
  return static_cast<std::uint16_t>(sign | half);
}

float halfToFloat(std::uint16_t bits) noexcept {
  std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  std::uint32_t exp = (bits >> 10) & 0x1Fu;
  std::uint32_t mant = bits & 0x3FFu;
  std::uint32_t x;
  if (exp == 0) {
    if (mant == 0) {
      x = sign;
    } else {
      // Normalize: mant = 1 takes ten shifts, leaving e = 9 and a float exponent of 103, which is
      // 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      x = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3FFu) << 13);
    }
  } else if (exp == 31) {
    x = sign | 0x7F800000u | (mant << 13);
  } else {
    x = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

void floatToHalf(const float* src, std::uint16_t* dst, std::size_t count) noexcept {
  for (std::size_t k = 0; k < count; ++k) dst[k] = floatToHalf(src[k]);
}

void halfToFloat(const std::uint16_t* src, float* dst, std::size_t count) noexcept {
  for (std::size_t k = 0; k < count; ++k) dst[k] = halfToFloat(src[k]);
}

}  // namespace coreml
