#pragma once

#include <cstddef>
#include <cstdint>

// Byte layout of weights/weight.bin, shared by the reader and the test model writer.
// All integers are little-endian.
//
//   file header (64 bytes)      u32 blobCount, u32 version (= 2), 56 reserved bytes
//   per blob:
//     metadata record (64 bytes, at a 64-aligned offset)
//                                u32 sentinel 0xDEADBEEF, u32 data type (BlobDataType),
//                                u64 size in bytes, u64 data offset (from file start),
//                                u64 padding bits (unused bits of a sub-byte blob),
//                                32 reserved bytes
//     data (at a 64-aligned offset)
//
// Reserved fields (and the padding field) hold arbitrary bytes in files written by older
// tools, so readers ignore them.
//
// Sub-byte values (int4, uint1/2/3/4/6) are packed from the least significant bit: value i
// starts at bit `bits * i` of the data, a value straddling a byte boundary continuing in the
// low bits of the next byte. The data is ceil(count * bits / 8) bytes long.
//
// A constant in model.mil names its blob by the offset of the metadata record:
//   BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64))
namespace coreml::blob {

inline constexpr std::uint32_t kSentinel = 0xDEADBEEFu;
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kRecordSize = 64;
inline constexpr std::size_t kAlignment = 64;

// The published type codes; new codes are only ever appended.
enum class BlobDataType : std::uint32_t {
  float16 = 1,
  float32 = 2,
  uint8 = 3,
  int8 = 4,
  bfloat16 = 5,
  int16 = 6,
  uint16 = 7,
  int4 = 8,
  uint1 = 9,
  uint2 = 10,
  uint4 = 11,
  uint3 = 12,
  uint6 = 13,
  int32 = 14,
  uint32 = 15,
  float8E4M3FN = 16,
  float8E5M2 = 17,
};

// Bits per element of a type code; 0 for a code that is not published.
constexpr unsigned bitsPerElement(std::uint32_t code) noexcept {
  switch (static_cast<BlobDataType>(code)) {
    case BlobDataType::uint1:
      return 1;
    case BlobDataType::uint2:
      return 2;
    case BlobDataType::uint3:
      return 3;
    case BlobDataType::int4:
    case BlobDataType::uint4:
      return 4;
    case BlobDataType::uint6:
      return 6;
    case BlobDataType::uint8:
    case BlobDataType::int8:
    case BlobDataType::float8E4M3FN:
    case BlobDataType::float8E5M2:
      return 8;
    case BlobDataType::float16:
    case BlobDataType::bfloat16:
    case BlobDataType::int16:
    case BlobDataType::uint16:
      return 16;
    case BlobDataType::float32:
    case BlobDataType::int32:
    case BlobDataType::uint32:
      return 32;
  }
  return 0;
}

// Bytes taken by `count` elements of `bits` bits each.
constexpr std::uint64_t packedBytes(std::uint64_t count, unsigned bits) noexcept {
  return (count * bits + 7) / 8;
}

}  // namespace coreml::blob
