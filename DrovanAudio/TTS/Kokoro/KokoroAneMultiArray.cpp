/*
 * Builds Core ML input arrays from plain values, copies arrays between types and reads them back
 * as floats. The makers and typed copies first compare the shape with the number of values, then
 * allocate through makeAlignedMultiArray, then fill. That order matters, because the bulk copies
 * trust the count and do no bounds checks of their own. Contiguous data moves in one block, and
 * other layouts go through copyElementwise or an indexed read.
 */
#include "TTS/Kokoro/KokoroAneMultiArray.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "TTS/Kokoro/KokoroAneError.h"
#include "accelerate/Half.h"

namespace drovan::KokoroAneMultiArray {
namespace {

using coreml::MLMultiArray;
using Type = coreml::MLMultiArrayDataType;

// The product of the sizes; -1 for an empty shape, a size below 1 or a product beyond
// what a buffer can hold (the Core ML layer then refuses the shape with its own error).
std::int64_t elementCount(const Shape& shape) {
  if (shape.empty()) return -1;
  std::int64_t count = 1;
  for (auto size : shape) {
    // An overflowing product leaves a wrapped number in count, so the function returns before
    // using it. The 2^40 cap also leaves room for later byte sizes: at 8 bytes per element the
    // data is at most 2^43 bytes, and adding the slack cannot overflow.
    if (size < 1 || __builtin_mul_overflow(count, size, &count) ||
        count > (std::int64_t{1} << 40)) {
      return -1;
    }
  }
  return count;
}

void requireCount(const Shape& shape, std::int64_t have) {
  // make is called only for its exception. A refused shape could not slip through anyway, since -1
  // never equals a span's size.
  if (elementCount(shape) < 0) coreml::MLMultiArray::make(shape, Type::float32);  // throws
  if (elementCount(shape) != have) {
    throw KokoroAneError::inputProcessingFailed(
        "Multi-array of " + std::to_string(elementCount(shape)) + " elements given " +
        std::to_string(have) + " values");
  }
}

// Treats the values as an image one row high and count pixels wide, with 4 bytes per float in and
// 2 per half out. vImage_Buffer has no const form, hence the cast; the source is only read.
void convert(const float* from, void* to, std::size_t count) {
  const accelerate::vImage_Buffer source{const_cast<float*>(from), 1, count, count * 4};
  const accelerate::vImage_Buffer destination{to, 1, count, count * 2};
  accelerate::vImageConvert_PlanarFtoPlanar16F(&source, &destination, accelerate::kvImageNoFlags);
}

// The opposite direction, chosen by argument types alone: the half side must be passed as a void
// pointer, and two float pointers would be ambiguous.
void convert(const void* from, float* to, std::size_t count) {
  const accelerate::vImage_Buffer source{const_cast<void*>(from), 1, count, count * 2};
  const accelerate::vImage_Buffer destination{to, 1, count, count * 4};
  accelerate::vImageConvert_Planar16FtoPlanarF(&source, &destination, accelerate::kvImageNoFlags);
}

Array typedCopy(const MLMultiArray& source, const Shape& shape, Type type) {
  // Only the counts must agree, so a {1, 6} source may become {2, 3}; elements keep their linear
  // order.
  requireCount(shape, source.count());
  auto destination = makeAlignedMultiArray(shape, type);
  const auto count = static_cast<std::size_t>(source.count());
  // Checked first because the block copies below read straight on from dataPointer. With shape {2,
  // 3} and strides {4, 1}, element 3 sits at offset 4, and a block copy would take the padding at
  // offset 3 instead.
  if (!isRowMajorContiguous(source)) {
    copyElementwise(source, *destination, source.count());
  } else if (source.dataType() == type) {
    std::memcpy(destination->dataPointer(), source.dataPointer(), count * source.elementSize());
  } else if (source.dataType() == Type::float32 && type == Type::float16) {
    convert(static_cast<const float*>(source.dataPointer()), destination->dataPointer(), count);
  } else if (source.dataType() == Type::float16 && type == Type::float32) {
    convert(source.dataPointer(), static_cast<float*>(destination->dataPointer()), count);
  } else {
    copyElementwise(source, *destination, source.count());
  }
  return destination;
}

}  // namespace

Array makeAlignedMultiArray(const Shape& shape, Type dataType) {
  const auto size = coreml::elementSize(dataType);
  if (size == 0) return MLMultiArray::make(shape, dataType);
  const auto count = elementCount(shape);
  if (count < 0) return MLMultiArray::make(shape, dataType);  // refused there
  const std::size_t used = size * static_cast<std::size_t>(count) + slackBytes;
  // aligned_alloc needs a size that is a multiple of the alignment. Ten float32 values use 40 +
  // 16384 = 16424 bytes, which rounds up to 16448.
  const std::size_t bytes = (used + alignment - 1) / alignment * alignment;
  void* buffer = std::aligned_alloc(alignment, bytes);
  if (!buffer) throw std::bad_alloc();
  // aligned_alloc returns uninitialized memory; clearing all of it covers the slack and the
  // rounding bytes too.
  std::memset(buffer, 0, bytes);
  try {
    // On success the array owns the buffer and releases it through the deleter, which must stay
    // free to match aligned_alloc.
    return MLMultiArray::make(buffer, shape, dataType, MLMultiArray::denseStrides(shape),
                              [](void* memory) { std::free(memory); });
  } catch (...) {
    // When make throws there is no array to own the buffer, so it is released here.
    std::free(buffer);
    throw;
  }
}

Array makeInt32Array(const Shape& shape, std::span<const std::int32_t> values) {
  requireCount(shape, static_cast<std::int64_t>(values.size()));
  auto array = makeAlignedMultiArray(shape, Type::int32);
  // requireCount already refuses an empty span, as no valid shape has zero elements; the test
  // keeps a null data pointer away from memcpy regardless.
  if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
  return array;
}

Array makeFloat16Array(const Shape& shape, std::span<const float> values) {
  requireCount(shape, static_cast<std::int64_t>(values.size()));
  auto array = makeAlignedMultiArray(shape, Type::float16);
  if (!values.empty()) convert(values.data(), array->dataPointer(), values.size());
  return array;
}

Array makeFloat32Array(const Shape& shape, std::span<const float> values) {
  requireCount(shape, static_cast<std::int64_t>(values.size()));
  auto array = makeAlignedMultiArray(shape, Type::float32);
  if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
  return array;
}

Array float16Copy(const MLMultiArray& source, const Shape& shape) {
  return typedCopy(source, shape, Type::float16);
}

Array float32Copy(const MLMultiArray& source, const Shape& shape) {
  return typedCopy(source, shape, Type::float32);
}

std::vector<float> floatValues(const MLMultiArray& array) {
  const auto count = static_cast<std::size_t>(array.count());
  std::vector<float> values(count);
  if (count == 0) return values;
  if (isRowMajorContiguous(array) && array.dataType() == Type::float32) {
    std::memcpy(values.data(), array.dataPointer(), count * 4);
  } else if (isRowMajorContiguous(array) && array.dataType() == Type::float16) {
    convert(array.dataPointer(), values.data(), count);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      values[i] = static_cast<float>(array.number(static_cast<std::int64_t>(i)));
    }
  }
  return values;
}

bool isRowMajorContiguous(const MLMultiArray& array) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  if (shape.size() != strides.size()) return false;
  std::int64_t running = 1;
  // Works from the last dimension outwards, with running holding the stride a packed layout would
  // have: {2, 3, 4} must have strides {12, 4, 1}.
  for (std::size_t d = shape.size(); d-- > 0;) {
    // The index in a dimension of size 1 is always 0, so its stride is never applied and may hold
    // any number.
    if (shape[d] <= 1) continue;
    if (strides[d] != running) return false;
    running *= shape[d];
  }
  return true;
}

void copyElementwise(const MLMultiArray& from, MLMultiArray& to, std::int64_t count) {
  if (count < 0 || count > from.count() || count > to.count()) {
    throw KokoroAneError::inputProcessingFailed("Multi-array copy of " + std::to_string(count) +
                                                " elements exceeds its arrays");
  }
  for (std::int64_t i = 0; i < count; ++i) {
    // Passing through float rounds large integers: 16777217 arrives as 16777216.
    to.setNumber(i, static_cast<double>(static_cast<float>(from.number(i))));
  }
}

}  // namespace drovan::KokoroAneMultiArray
