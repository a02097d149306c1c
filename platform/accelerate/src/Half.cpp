/*
 * Converts between 32-bit floats and 16-bit half floats, one value at a time, over arrays, and
 * over two-dimensional image planes. The array converters pick an F16C or a portable loop per
 * call, and the vector loops hand their last few elements to the same scalar routines the portable
 * ones use. The plane functions validate both buffers and then run an array converter on each row.
 */
#include "accelerate/Half.h"

#include <immintrin.h>

#include <cstring>

#include "platform/CpuFeatures.h"

namespace accelerate {
namespace {

// memcpy reads the bit pattern without breaking the strict aliasing rules, which a pointer cast
// would.
std::uint32_t bitsOf(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float floatOf(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Rounds to nearest, ties to even, handling special values, overflow, normal and subnormal results
// in that order. For 1.0f (0x3F800000) the exponent is 0 and the mantissa 0, so the result is 15
// << 10 = 0x3C00.
Float16Bits narrow(float value) {
  const std::uint32_t f = bitsOf(value);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  const std::uint32_t absBits = f & 0x7FFFFFFFu;
  if (absBits >= 0x7F800000u) {
    if (absBits == 0x7F800000u) return static_cast<Float16Bits>(sign | 0x7C00u);
    // NaN: quiet it and keep the upper payload bits, as the conversion instruction does.
    return static_cast<Float16Bits>(sign | 0x7E00u | ((absBits >> 13) & 0x3FFu));
  }
  const int exponent = static_cast<int>(absBits >> 23) - 127;
  // From 2^16 upwards nothing finite fits. Smaller values can still reach infinity by rounding:
  // 65520 gives h = 0x7BFF with a remainder of exactly 0x1000, and the tie on an odd h carries to
  // 0x7C00.
  if (exponent > 15) return static_cast<Float16Bits>(sign | 0x7C00u);
  std::uint32_t mantissa = absBits & 0x7FFFFFu;
  if (exponent >= -14) {
    // Normal half: keep 10 mantissa bits, round the 13 dropped bits to nearest even. A carry
    // out of the mantissa correctly bumps the exponent (and may reach infinity).
    std::uint32_t h = (static_cast<std::uint32_t>(exponent + 15) << 10) | (mantissa >> 13);
    const std::uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    return static_cast<Float16Bits>(sign | h);
  }
  // Float zeros and subnormals leave here too, since their exponent field of 0 gives -127; the
  // sign is kept.
  if (exponent < -25) return static_cast<Float16Bits>(sign);  // below half the smallest subnormal
  // Subnormal half, in units of 2^-24: (mantissa with its implicit bit) × 2^(exponent + 1),
  // so -(exponent + 1) bits (14 to 24) are dropped and rounded.
  mantissa |= 0x800000u;
  // For 2^-24 the drop is 23, so 0x800000 >> 23 = 1, the smallest subnormal. At 2^-25 the drop is
  // 24, h is 0 and the remainder is a tie, so it rounds to zero. A carry from 0x3FF to 0x400
  // yields the smallest normal half without special handling.
  const int drop = -exponent - 1;
  std::uint32_t h = mantissa >> drop;
  const std::uint32_t rest = mantissa & ((1u << drop) - 1u);
  const std::uint32_t half = 1u << (drop - 1);
  if (rest > half || (rest == half && (h & 1u))) ++h;
  return static_cast<Float16Bits>(sign | h);
}

// Exact for finite values, because a float can represent them all. NaNs keep their payload in the
// upper mantissa bits and come out quiet.
float widen(Float16Bits bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  std::uint32_t mantissa = bits & 0x3FFu;
  if (exponent == 0x1F) {
    if (mantissa == 0) return floatOf(sign | 0x7F800000u);
    return floatOf(sign | 0x7FC00000u | (mantissa << 13));
  }
  if (exponent == 0) {
    if (mantissa == 0) return floatOf(sign);
    // Normalise the subnormal.
    int e = -14;
    // Shifts until the leading one reaches the implicit-bit position, lowering the exponent to
    // match. Input 0x0001 takes ten shifts, so e ends at -24 and the result is 2^-24. A zero
    // mantissa would loop forever, hence the earlier return.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --e;
    }
    mantissa &= 0x3FFu;
    return floatOf(sign | (static_cast<std::uint32_t>(e + 127) << 23) | (mantissa << 13));
  }
  // Rebiases from 15 to 127. For exponents below 15 the unsigned subtraction wraps and the
  // addition brings it back: 1 becomes 113.
  return floatOf(sign | ((exponent - 15 + 127) << 23) | (mantissa << 13));
}

}  // namespace

namespace detail {

void convertFloatToHalfPortable(const float* src, Float16Bits* dst, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) dst[i] = narrow(src[i]);
}

void convertHalfToFloatPortable(const Float16Bits* src, float* dst, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) dst[i] = widen(src[i]);
}

// The target attribute allows these instructions in this function alone, so it must run only on a
// CPU that has them. Loads and stores are unaligned, so the arrays need no special alignment.
__attribute__((target("avx,f16c"))) void convertFloatToHalfF16C(const float* src, Float16Bits* dst,
                                                                std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 v = _mm256_loadu_ps(src + i);
    const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  // Up to seven values remain; narrow uses the same nearest-even rounding as the vector loop.
  for (; i < count; ++i) dst[i] = narrow(src[i]);
}

__attribute__((target("avx,f16c"))) void convertHalfToFloatF16C(const Float16Bits* src, float* dst,
                                                                std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) dst[i] = widen(src[i]);
}

}  // namespace detail

Float16Bits floatToHalf(float value) { return narrow(value); }
float halfToFloat(Float16Bits bits) { return widen(bits); }

void convertFloatToHalf(const float* src, Float16Bits* dst, std::size_t count) {
  if (platform::hasF16C())
    detail::convertFloatToHalfF16C(src, dst, count);
  else
    detail::convertFloatToHalfPortable(src, dst, count);
}

void convertHalfToFloat(const Float16Bits* src, float* dst, std::size_t count) {
  if (platform::hasF16C())
    detail::convertHalfToFloatF16C(src, dst, count);
  else
    detail::convertHalfToFloatPortable(src, dst, count);
}

namespace {

// Shared row loop of the two plane conversions; it writes nothing unless all checks pass. Rows may
// be padded but not short: a width of 3 needs at least 12 bytes per float row and 6 per half row.
template <typename From, typename To, typename Convert>
vImage_Error convertPlanar(const vImage_Buffer* src, const vImage_Buffer* dest, Convert convert) {
  if (!src || !dest || !src->data || !dest->data) return kvImageNullPointerArgument;
  if (src->height != dest->height || src->width != dest->width) return kvImageBufferSizeMismatch;
  if (src->rowBytes < src->width * sizeof(From) || dest->rowBytes < dest->width * sizeof(To))
    return kvImageBufferSizeMismatch;
  for (std::size_t row = 0; row < src->height; ++row) {
    // rowBytes counts bytes, so the row offset is applied to a char pointer before the cast to the
    // element type.
    const auto* in =
        reinterpret_cast<const From*>(static_cast<const char*>(src->data) + row * src->rowBytes);
    auto* out = reinterpret_cast<To*>(static_cast<char*>(dest->data) + row * dest->rowBytes);
    convert(in, out, src->width);
  }
  return kvImageNoError;
}

}  // namespace

vImage_Error vImageConvert_PlanarFtoPlanar16F(const vImage_Buffer* src, const vImage_Buffer* dest,
                                              vImage_Flags) {
  return convertPlanar<float, Float16Bits>(src, dest, convertFloatToHalf);
}

vImage_Error vImageConvert_Planar16FtoPlanarF(const vImage_Buffer* src, const vImage_Buffer* dest,
                                              vImage_Flags) {
  return convertPlanar<Float16Bits, float>(src, dest, convertHalfToFloat);
}

}  // namespace accelerate
