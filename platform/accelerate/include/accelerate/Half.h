#pragma once

#include <cstddef>
#include <cstdint>

// IEEE 754 binary16 ("half") conversion. Narrowing rounds to nearest, ties to even; values
// beyond the half range become infinities, subnormals are kept, NaNs stay NaN (made quiet,
// the upper payload bits kept). Widening is exact. The same bits come out whether the
// processor's F16C instructions (chosen at run time) or the portable code does the work.
namespace accelerate {

// One half-precision value's bits.
using Float16Bits = std::uint16_t;

Float16Bits floatToHalf(float value);
float halfToFloat(Float16Bits bits);

void convertFloatToHalf(const float* src, Float16Bits* dst, std::size_t count);
void convertHalfToFloat(const Float16Bits* src, float* dst, std::size_t count);

// The platform's image-style planar conversions: a buffer is `height` rows of `width`
// elements, rows `rowBytes` apart.
struct vImage_Buffer {
  void* data;
  std::size_t height;
  std::size_t width;
  std::size_t rowBytes;
};
using vImage_Error = long;
using vImage_Flags = std::uint32_t;
constexpr vImage_Error kvImageNoError = 0;
constexpr vImage_Error kvImageBufferSizeMismatch = -21708;
constexpr vImage_Error kvImageNullPointerArgument = -21772;
constexpr vImage_Flags kvImageNoFlags = 0;

vImage_Error vImageConvert_PlanarFtoPlanar16F(const vImage_Buffer* src, const vImage_Buffer* dest,
                                              vImage_Flags flags);
vImage_Error vImageConvert_Planar16FtoPlanarF(const vImage_Buffer* src, const vImage_Buffer* dest,
                                              vImage_Flags flags);

namespace detail {
// Both code paths, exposed so that tests can hold them to the same bits.
void convertFloatToHalfPortable(const float* src, Float16Bits* dst, std::size_t count);
void convertHalfToFloatPortable(const Float16Bits* src, float* dst, std::size_t count);
void convertFloatToHalfF16C(const float* src, Float16Bits* dst, std::size_t count);
void convertHalfToFloatF16C(const Float16Bits* src, float* dst, std::size_t count);
}  // namespace detail

}  // namespace accelerate
