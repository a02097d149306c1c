#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "coreml/MLMultiArray.h"

namespace drovan {

// The memory layout every Kokoro model input uses: row-major strides over a zero-filled
// buffer aligned to 64 bytes with 16,384 bytes of zeroed slack after the data, owned by the
// array. Conversions between float16 and float32 take the planar paths when the source is
// contiguous and go element by element (through the array's own strides) otherwise.
//
// Stateless; the Core ML layer's errors pass through. Values whose count differs from the
// shape's element count are refused with KokoroAneError inputProcessingFailed before
// anything is made or written.
namespace KokoroAneMultiArray {

using Array = std::shared_ptr<coreml::MLMultiArray>;
using Shape = std::vector<std::int64_t>;

inline constexpr std::size_t alignment = 64;
inline constexpr std::size_t slackBytes = 16384;

Array makeAlignedMultiArray(const Shape& shape, coreml::MLMultiArrayDataType dataType);
Array makeInt32Array(const Shape& shape, std::span<const std::int32_t> values);
Array makeFloat16Array(const Shape& shape, std::span<const float> values);
Array makeFloat32Array(const Shape& shape, std::span<const float> values);
Array float16Copy(const coreml::MLMultiArray& source, const Shape& shape);
Array float32Copy(const coreml::MLMultiArray& source, const Shape& shape);
std::vector<float> floatValues(const coreml::MLMultiArray& array);
bool isRowMajorContiguous(const coreml::MLMultiArray& array);
// Elements 0 … count − 1 by linear index, read as floats; both arrays must hold `count`.
void copyElementwise(const coreml::MLMultiArray& from, coreml::MLMultiArray& to,
                     std::int64_t count);

}  // namespace KokoroAneMultiArray
}  // namespace drovan
