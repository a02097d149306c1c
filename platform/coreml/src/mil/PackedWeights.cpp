/*
 * Decodes compressed weights to floats a range at a time, so a tensor can stay in its packed form
 * until its values are needed. Two readers work on raw bytes, one for fp16 and one for integers of
 * a few bits; two more wrap the integer reader and turn its output into palette entries or scaled
 * values. The factories at the end check types and shapes first and, for the wrapping readers,
 * return nullptr when the layout does not fit. The wrapping readers cast and divide without checks
 * of their own, so they depend on those tests. Shared owner pointers keep the source bytes alive.
 */
#include "mil/PackedWeights.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "coreml/Float16.h"
#include "platform/CpuFeatures.h"

namespace coreml::mil {

namespace {

// The target attribute lets this function use F16C whatever the flags of the rest of the build, so
// it may run only after platform::hasF16C() has said yes. Groups of eight go through the vector
// path and the rest one by one: n = 19 is 16 and then 3.
__attribute__((target("avx,f16c"))) void widenF16c(const std::uint16_t* src, float* dst,
                                                   std::int64_t n) {
  std::int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
    _mm256_storeu_ps(dst + k, _mm256_cvtph_ps(h));
  }
  for (; k < n; ++k) dst[k] = halfToFloat(src[k]);
}

__attribute__((target("avx,f16c"))) void roundHalvesF16c(float* v, std::int64_t n) {
  std::int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    // The rounding mode is given in the instruction, so the result does not depend on the thread's
    // current floating-point rounding setting.
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(v + k), _MM_FROUND_TO_NEAREST_INT);
    _mm256_storeu_ps(v + k, _mm256_cvtph_ps(h));
  }
  for (; k < n; ++k) v[k] = halfToFloat(floatToHalf(v[k]));
}

// Rounds each value to the nearest fp16 value (ties to even), as an fp16 constant holds it.
void roundHalves(float* v, std::int64_t n) {
  if (platform::hasF16C()) return roundHalvesF16c(v, n);
  for (std::int64_t k = 0; k < n; ++k) v[k] = halfToFloat(floatToHalf(v[k]));
}

class Halves final : public PackedValues {
 public:
  Halves(const void* src, std::shared_ptr<const void> owner)
      : src_(static_cast<const unsigned char*>(src)), owner_(std::move(owner)) {}
  void decode(std::int64_t first, std::int64_t count, float* out) const override {
    // The blob may sit at any even offset: copied through an aligned buffer when it is odd.
    const unsigned char* p = src_ + first * 2;
    // Adding first * 2 never changes whether the address is even, so one test settles the whole
    // range.
    if (reinterpret_cast<std::uintptr_t>(p) % 2 == 0) {
      widenHalves(reinterpret_cast<const std::uint16_t*>(p), out, count);
      return;
    }
    // Bounds the stack use at 2 KB: a count of 2500 is decoded in steps of 1024, 1024 and 452.
    std::uint16_t buffer[1024];
    for (std::int64_t k = 0; k < count; k += 1024) {
      const std::int64_t m = std::min<std::int64_t>(1024, count - k);
      std::memcpy(buffer, p + k * 2, static_cast<std::size_t>(m) * 2);
      widenHalves(buffer, out + k, m);
    }
  }
  // Value `index`, read in place.
  float at(std::int64_t index) const {
    // memcpy because the address may be odd, where a direct uint16_t read would be undefined.
    std::uint16_t h;
    std::memcpy(&h, src_ + index * 2, 2);
    return halfToFloat(h);
  }

 private:
  const unsigned char* src_;
  std::shared_ptr<const void> owner_;
};

// Integers packed back to back from the lowest bit of each byte upwards, with no padding between
// rows. Widths up to 8 bits work, since such a value touches at most two bytes.
class Integers final : public PackedValues {
 public:
  Integers(const void* src, unsigned bits, bool isSigned, std::shared_ptr<const void> owner)
      : src_(static_cast<const unsigned char*>(src)),
        bits_(bits),
        signed_(isSigned),
        owner_(std::move(owner)) {}

  std::int32_t at(std::int64_t index) const {
    // With 3 bits, index 2 starts at bit 6: 6 + 3 passes 8, so byte 1 is joined above byte 0, and
    // shifting by 6 and masking with 7 leaves the top two bits of byte 0 and the lowest bit of
    // byte 1.
    const std::uint64_t bit = static_cast<std::uint64_t>(index) * bits_;
    std::uint32_t word = src_[bit / 8];
    // A value may straddle two bytes (3 and 6 bits); the next byte then exists.
    if (bit % 8 + bits_ > 8) word |= static_cast<std::uint32_t>(src_[bit / 8 + 1]) << 8;
    std::uint32_t v = (word >> (bit % 8)) & ((1u << bits_) - 1);
    // Two's complement by hand: a signed 4-bit 13 has its top bit set and becomes 13 - 16 = -3.
    if (signed_ && (v >> (bits_ - 1)) != 0) return static_cast<std::int32_t>(v) - (1 << bits_);
    return static_cast<std::int32_t>(v);
  }

  // Calls `use(k, value)` for each element of [first, last).
  template <typename Use>
  void each(std::int64_t first, std::int64_t last, Use use) const {
    std::int64_t k = first;
    if (bits_ == 8) {
      for (; k < last; ++k) {
        use(k, signed_ ? static_cast<std::int32_t>(static_cast<std::int8_t>(src_[k]))
                       : static_cast<std::int32_t>(src_[k]));
      }
      return;
    }
    if (bits_ == 4) {
      // An odd start is the high half of a byte, so it is handled alone to let the pair loop begin
      // on a byte boundary. The range [3, 9) runs as 3, then 4-5 and 6-7, then 8 in the last loop.
      if (k < last && k % 2 != 0) {
        use(k, at(k));
        ++k;
      }
      for (; k + 2 <= last; k += 2) {
        const unsigned byte = src_[k / 2];
        std::int32_t lo = static_cast<std::int32_t>(byte & 15),
                     hi = static_cast<std::int32_t>(byte >> 4);
        if (signed_) {
          lo = lo >= 8 ? lo - 16 : lo;
          hi = hi >= 8 ? hi - 16 : hi;
        }
        use(k, lo);
        use(k + 1, hi);
      }
    }
    // Takes the leftover value of a 4-bit range, and the whole range for widths other than 4 and
    // 8.
    for (; k < last; ++k) use(k, at(k));
  }

  void decode(std::int64_t first, std::int64_t count, float* out) const override {
    each(first, first + count,
         [&](std::int64_t k, std::int32_t v) { out[k - first] = static_cast<float>(v); });
  }
  bool integers() const override { return true; }
  unsigned bits() const { return bits_; }
  bool isSigned() const { return signed_; }
  const unsigned char* bytes() const { return src_; }

 private:
  const unsigned char* src_;
  unsigned bits_;
  bool signed_;
  std::shared_ptr<const void> owner_;
};

std::vector<float> floatsOf(const Tensor& t) {
  Tensor d = t.dense().asFloats();
  return std::vector<float>(d.f(), d.f() + d.count());
}

// Values of a palette per group of rows: element k of row r is lut[r / groupRows][index k].
class Palette final : public PackedValues {
 public:
  // The static_cast is unchecked: `indices` must hold an Integers, which both palette factories
  // make sure of.
  Palette(std::shared_ptr<const PackedValues> indices, std::vector<float> lut,
          std::int64_t rowLength, std::int64_t groupRows, std::int64_t paletteSize)
      : holder_(std::move(indices)),
        indices_(static_cast<const Integers&>(*holder_)),
        lut_(std::move(lut)),
        rowLength_(rowLength),
        groupRows_(groupRows),
        paletteSize_(paletteSize) {}

  void decode(std::int64_t first, std::int64_t count, float* out) const override {
    std::int64_t k = first;
    const std::int64_t end = first + count;
    while (k < end) {
      const std::int64_t row = k / rowLength_;
      // Stops at the end of the row, because the next row may belong to another group and so use
      // another palette.
      const std::int64_t rowEnd = std::min(end, (row + 1) * rowLength_);
      // With 6 rows in 2 groups, groupRows_ is 3, so row 4 reads the second table, which starts
      // paletteSize_ floats in.
      const float* palette = lut_.data() + row / groupRows_ * paletteSize_;
      // Shifted back by `first` so that the callback can write with the absolute element index it
      // is given.
      float* o = out - first;
      indices_.each(k, rowEnd, [&](std::int64_t j, std::int32_t index) { o[j] = palette[index]; });
      k = rowEnd;
    }
  }
  std::size_t ownedBytes() const override {
    return lut_.capacity() * sizeof(float) + holder_->ownedBytes();
  }

 private:
  // Must stay declared before indices_, which is a reference into the object this pointer holds
  // and is initialised from it.
  std::shared_ptr<const PackedValues> holder_;
  const Integers& indices_;
  std::vector<float> lut_;
  std::int64_t rowLength_, groupRows_, paletteSize_;
};

// scale · (data − offset) over [rows, columns] with one parameter per block of
// blockRows × blockColumns.
class ShiftScale final : public PackedValues {
 public:
  // The scale ends up in one of three stores: the file's own halves, a vector of halves, or a
  // vector of floats. scaleAt() picks the store by which of them is filled.
  ShiftScale(std::shared_ptr<const PackedValues> data, const Tensor& scale,
             std::vector<float> offset, std::int64_t columns, std::int64_t blockRows,
             std::int64_t blockColumns, bool roundToHalf)
      : holder_(std::move(data)),
        data_(static_cast<const Integers&>(*holder_)),
        offset_(std::move(offset)),
        columns_(columns),
        blockRows_(blockRows),
        blockColumns_(blockColumns),
        roundToHalf_(roundToHalf) {
    // fp16 scales that stay in the weight file are read there: a copy would hold them twice
    // once the products have read the file's pages.
    if (dynamic_cast<const Halves*>(scale.packed.get()) && !scale.data) {
      fileScale_ = scale.packed;
      return;
    }
    const std::vector<float> values = floatsOf(scale);
    // Scales are mostly fp16 values: kept so, at half the memory, when each one is.
    scaleHalves_.reserve(values.size());
    for (float v : values) {
      const std::uint16_t h = floatToHalf(v);
      // One value that does not survive the round trip moves the whole set to floats: 0.5 does
      // survive, 0.1 does not. NaN compares unequal to itself and so also leads to floats.
      if (halfToFloat(h) != v) {
        scaleHalves_.clear();
        scale_ = values;
        break;
      }
      scaleHalves_.push_back(h);
    }
    // After the fallback above, clear() has still kept the reserved capacity. This asks for it
    // back, as ownedBytes() counts capacity and not size.
    scaleHalves_.shrink_to_fit();
  }

  std::size_t ownedBytes() const override {
    return (scale_.capacity() + offset_.capacity()) * sizeof(float) +
           scaleHalves_.capacity() * sizeof(std::uint16_t) + holder_->ownedBytes();
  }

  void decode(std::int64_t first, std::int64_t count, float* out) const override {
    // Parameters are stored row by row, scaleColumns to each row of blocks. With 8 columns and
    // blocks of 2 x 4, the element at row 3, column 5 has base 3 / 2 * 2 = 2 and uses block 2 + 5
    // / 4 = 3.
    const std::int64_t scaleColumns = columns_ / blockColumns_;
    std::int64_t k = first;
    const std::int64_t end = first + count;
    float* o = out - first;
    while (k < end) {
      const std::int64_t row = k / columns_;
      const std::int64_t rowEnd = std::min(end, (row + 1) * columns_);
      const std::int64_t base = row / blockRows_ * scaleColumns;
      while (k < rowEnd) {
        const std::int64_t column = k - row * columns_;
        const std::int64_t block = base + column / blockColumns_;
        // A range may begin inside a block: at column 5 with blocks 4 wide, 3 elements remain
        // (columns 5 to 7) before the parameters change.
        const std::int64_t blockEnd = std::min(rowEnd, k + blockColumns_ - column % blockColumns_);
        const float s = scaleAt(block);
        const float shift = offset_.empty() ? 0.0f : offset_[block];
        data_.each(k, blockEnd, [&](std::int64_t j, std::int32_t v) {
          // The offset is in units of the stored integer, so it comes off before scaling: 10 with
          // offset 2 and scale 0.5 gives 4.
          o[j] = s * (static_cast<float>(v) - shift);
        });
        k = blockEnd;
      }
    }
    if (roundToHalf_) roundHalves(out, count);
  }

 private:
  float scaleAt(std::int64_t block) const {
    // Tested first, because with a file scale both vectors are empty and the line below would
    // index past the end of scaleHalves_.
    if (fileScale_) return static_cast<const Halves&>(*fileScale_).at(block);
    return scale_.empty() ? halfToFloat(scaleHalves_[block]) : scale_[block];
  }

  std::shared_ptr<const PackedValues> holder_;
  const Integers& data_;
  std::shared_ptr<const PackedValues> fileScale_;
  std::vector<float> scale_, offset_;
  std::vector<std::uint16_t> scaleHalves_;
  std::int64_t columns_, blockRows_, blockColumns_;
  bool roundToHalf_;
};

}  // namespace

void widenHalves(const std::uint16_t* src, float* dst, std::int64_t n) {
  if (platform::hasF16C()) return widenF16c(src, dst, n);
  for (std::int64_t k = 0; k < n; ++k) dst[k] = halfToFloat(src[k]);
}

// Nothing is copied: the reader points at src for its whole life, so `owner` has to keep those
// bytes valid.
std::shared_ptr<const PackedValues> packedHalves(const void* src,
                                                 std::shared_ptr<const void> owner) {
  return std::make_shared<Halves>(src, std::move(owner));
}

std::shared_ptr<const PackedValues> packedIntegers(const void* src, unsigned bits, bool isSigned,
                                                   std::shared_ptr<const void> owner) {
  return std::make_shared<Integers>(src, bits, isSigned, std::move(owner));
}

// Expects a lut two ranks above the indices, shaped [groups, 1, ..., paletteSize, 1]. Indices [6,
// 10] with lut [2, 1, 16, 1] give rows of 10 elements, and each table serves 3 rows.
std::shared_ptr<const PackedValues> packedPalette(const Tensor& indices, const Tensor& lut) {
  const auto* packed = dynamic_cast<const Integers*>(indices.packed.get());
  const int rank = indices.rank();
  if (!packed || indices.data || rank < 1 || lut.rank() != rank + 2 || !lut.holdsFloats()) {
    return nullptr;
  }
  const std::int64_t paletteSize = lut.shape[rank];
  const bool knownSize = paletteSize == 2 || paletteSize == 4 || paletteSize == 8 ||
                         paletteSize == 16 || paletteSize == 64 || paletteSize == 256;
  // The table must have an entry for each unsigned value of the index width, so 4-bit indices need
  // at least 16; a larger table is accepted. The group count is tested before the modulo to avoid
  // dividing by zero.
  if (!knownSize || lut.shape[rank + 1] != 1 || paletteSize < (std::int64_t{1} << packed->bits()) ||
      lut.shape[0] < 1 || indices.shape[0] % lut.shape[0] != 0) {
    return nullptr;
  }
  for (int d = 1; d < rank; ++d) {
    if (lut.shape[d] != 1) return nullptr;
  }
  const std::int64_t rows = indices.shape[0];
  // Zero rows would pass the modulo test above and then be a divisor below.
  if (rows < 1) return nullptr;
  return std::make_shared<Palette>(indices.packed, floatsOf(lut), indices.count() / rows,
                                   rows / lut.shape[0], paletteSize);
}

std::shared_ptr<const PackedValues> packedFlatPalette(const Tensor& indexBytes, const Tensor& lut,
                                                      std::int64_t count) {
  const std::int64_t paletteSize = lut.count();
  // Looks for the width whose range is exactly the table: 16 entries give 4 bits. With no match,
  // such as 6 entries, the search ends at 8 and the comparison with 256 below rejects the table.
  unsigned bits = 1;
  while (bits < 8 && (std::int64_t{1} << bits) != paletteSize) ++bits;
  // The index bytes must match the packed size rounded up to whole bytes: 5 indices of 3 bits are
  // 15 bits, so 2 bytes.
  if (lut.rank() != 1 || !lut.holdsFloats() || (std::int64_t{1} << bits) != paletteSize ||
      indexBytes.rank() != 1 || indexBytes.dtype != DType::uint8 || count < 1 ||
      indexBytes.count() != (count * bits + 7) / 8) {
    return nullptr;
  }
  const auto* bytes = dynamic_cast<const Integers*>(indexBytes.packed.get());
  if (!bytes || indexBytes.data || bytes->bits() != 8 || bytes->isSigned()) return nullptr;
  // The same bytes, in the weight file, read `bits` at a time.
  auto indices = std::make_shared<Integers>(bytes->bytes(), bits, false, indexBytes.packed);
  // One row of `count` elements in one group, so the whole tensor uses the single table. The new
  // index reader holds the old one as its owner, and through it the bytes.
  return std::make_shared<Palette>(std::move(indices), floatsOf(lut), count, 1, paletteSize);
}

// Handles data that is in effect a matrix, with dimensions after the second equal to 1. Data [8,
// 64] with scale [8, 4] makes blocks of 1 x 16.
std::shared_ptr<const PackedValues> packedShiftScale(const Tensor& data, const Tensor& scale,
                                                     const Tensor* offset, bool roundToHalf) {
  const int rank = data.rank();
  if (!dynamic_cast<const Integers*>(data.packed.get()) || data.data || rank < 2 ||
      scale.rank() != rank || !scale.holdsFloats() || (offset && offset->shape != scale.shape)) {
    return nullptr;
  }
  for (int d = 0; d < rank; ++d) {
    if (scale.shape[d] < 1 || data.shape[d] % scale.shape[d] != 0) return nullptr;
    if (d >= 2 && data.shape[d] != 1) return nullptr;
  }
  // An empty dimension passes the modulo test, but decoding divides by the column count.
  if (data.shape[0] < 1 || data.shape[1] < 1) return nullptr;
  return std::make_shared<ShiftScale>(
      data.packed, scale, offset ? floatsOf(*offset) : std::vector<float>{}, data.shape[1],
      data.shape[0] / scale.shape[0], data.shape[1] / scale.shape[1], roundToHalf);
}

// Reduces quantisation along any axis of 8-bit data to the block layout of ShiftScale. Scale and
// zero point may each be a scalar or have one value per position along the axis.
std::shared_ptr<const PackedValues> packedAffine(const Tensor& data, const Tensor& scale,
                                                 const Tensor* zeroPoint, int axis,
                                                 bool roundToHalf) {
  const auto* values = dynamic_cast<const Integers*>(data.packed.get());
  const int rank = data.rank();
  if (!values || data.data || values->bits() != 8 || rank < 1 || axis < 0 || axis >= rank ||
      !scale.holdsFloats()) {
    return nullptr;
  }
  const std::int64_t count = data.count(), axisSize = data.shape[axis];
  std::int64_t inner = 1;
  for (int d = axis + 1; d < rank; ++d) inner *= data.shape[d];
  if (count < 1) return nullptr;
  auto alongAxis = [&](const Tensor& t) {
    return t.rank() == 0 || (t.rank() == 1 && (t.count() == 1 || t.count() == axisSize));
  };
  if (!alongAxis(scale) || (zeroPoint && !alongAxis(*zeroPoint))) return nullptr;
  const bool perPosition =
      scale.count() == axisSize || (zeroPoint && zeroPoint->count() == axisSize);
  // False in one case: the zero point varies along the axis while the scale is a single value,
  // which then has to be repeated.
  const bool scalesAlongAxis = scale.count() == axisSize || !perPosition;
  // Scalar parameters beside a vector one are repeated along the axis: one parameter per block.
  const std::int64_t blocks = perPosition ? axisSize : 1;
  std::vector<float> offset;
  if (zeroPoint) {
    offset = floatsOf(*zeroPoint);
    if (offset.size() == 1) offset.assign(static_cast<std::size_t>(blocks), offset[0]);
    // Zero points that are all zero cost nothing to keep.
    if (std::all_of(offset.begin(), offset.end(), [](float v) { return v == 0.0f; })) {
      // A new vector and not clear(), which would keep the memory. Decoding reads an empty offset
      // as zero for each block.
      offset = std::vector<float>();
    }
  }
  Tensor scales = scale;
  if (!scalesAlongAxis) {
    // Decoding looks up the scale by block number, so there must be as many entries as blocks.
    scales = Tensor::make(DType::fp32, {blocks});
    std::fill(scales.f(), scales.f() + blocks, floatsOf(scale).at(0));
  }
  // Viewed as rows of axisSize · inner values, one block of inner values per position along
  // the axis (the whole tensor one block when every parameter is a scalar).
  const std::int64_t columns = perPosition ? axisSize * inner : count;
  return std::make_shared<ShiftScale>(data.packed, scales, std::move(offset), columns,
                                      count / columns, columns / blocks, roundToHalf);
}

}  // namespace coreml::mil
