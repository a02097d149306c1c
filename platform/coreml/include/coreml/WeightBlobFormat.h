#pragma once

#include <cstddef>
#include <cstdint>

// Byte layout of weights/weight.bin, shared by the reader and the test model writer.
// All integers are little-endian.
//
//   file header (64 bytes)      u32 blobCount, u32 version (= 2), 56 zero bytes
//   per blob:
//     metadata record (64 bytes, at a 64-aligned offset)
//                                u32 sentinel 0xDEADBEEF, u32 data type (BlobDataType),
//                                u64 size in bytes, u64 data offset (from file start),
//                                40 reserved zero bytes
//     data (at a 64-aligned offset)
//
// A constant in model.mil names its blob by the offset of the metadata record:
//   BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64))
namespace coreml::blob {

inline constexpr std::uint32_t kSentinel = 0xDEADBEEFu;
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kRecordSize = 64;
inline constexpr std::size_t kAlignment = 64;

enum class BlobDataType : std::uint32_t {
  float16 = 1,
  float32 = 2,
  uint8 = 3,
  int8 = 4,
  int32 = 5,
  int16 = 6,
  uint16 = 7,
};

}  // namespace coreml::blob
