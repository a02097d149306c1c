#pragma once

// Constants kept as the weight file stores them (see PackedValues in Tensor.h): fp16 values,
// narrow integers, palettes over packed indices and block- or axis-quantized integers, each
// decoded a block at a time.
#include <cstdint>
#include <memory>

#include "mil/Tensor.h"

namespace coreml::mil {

// fp16 values read in place from `src` (kept alive by `owner`).
std::shared_ptr<const PackedValues> packedHalves(const void* src,
                                                 std::shared_ptr<const void> owner);

// Integers of `bits` bits (1 to 8) packed from each byte's least significant bit, read in
// place from `src`; `isSigned` for two's complement values (int4, int8).
std::shared_ptr<const PackedValues> packedIntegers(const void* src, unsigned bits, bool isSigned,
                                                   std::shared_ptr<const void> owner);

// The expansion of a palette (constexpr_lut_to_dense) over packed indices, when it can stay
// packed: `indices` packed by packedIntegers, a float `lut` of shape indices' rank + 2 whose
// groups split only the first axis, scalar entries. Null when the form is another.
// `indices` is assumed to be checked against the lut by the caller's dense path first.
std::shared_ptr<const PackedValues> packedPalette(const Tensor& indices, const Tensor& lut);

// The expansion of a palette in the flat form (constexpr_lut_to_dense with a shape) to
// `count` values, read over the index bytes in place: `indexBytes` a uint8 vector packed by
// packedIntegers holding the indices log2(lut size) bits at a time from each byte's least
// significant bit, and a float vector `lut` of 2 to 256 entries. Null when the form is
// another or the sizes disagree.
std::shared_ptr<const PackedValues> packedFlatPalette(const Tensor& indexBytes, const Tensor& lut,
                                                      std::int64_t count);

// scale · (data − offset) with one scale (and offset) per block (constexpr_blockwise_shift_
// scale), when it can stay packed: `data` packed by packedIntegers, of rank 2 or more with
// every axis after the second of size 1, float `scale` and `offset` of the same rank (an fp16
// `scale` packed by packedHalves is read in place). With
// `roundToHalf` each value is rounded to fp16 as the dense constant would hold it. Null when
// the form is another.
std::shared_ptr<const PackedValues> packedShiftScale(const Tensor& data, const Tensor& scale,
                                                     const Tensor* offset, bool roundToHalf);

// scale · (data − zeroPoint) with one scale and zero point per position along `axis`, or one
// for all (constexpr_affine_dequantize), when it can stay packed: `data` 8-bit integers packed
// by packedIntegers, `scale` a float scalar or vector of data's size along `axis` (an fp16
// `scale` packed by packedHalves is read in place), `zeroPoint` (null for none) likewise.
// With `roundToHalf` each value is rounded to fp16 as the dense constant would hold it. Null
// when the form is another.
std::shared_ptr<const PackedValues> packedAffine(const Tensor& data, const Tensor& scale,
                                                 const Tensor* zeroPoint, int axis,
                                                 bool roundToHalf);

// Widens fp16 values to float (F16C where the processor has it).
void widenHalves(const std::uint16_t* src, float* dst, std::int64_t n);

}  // namespace coreml::mil
