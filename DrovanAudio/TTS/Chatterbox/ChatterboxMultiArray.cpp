/*
 * Moves values between Core ML arrays and plain float vectors, and fills the decode state's
 * float16 buffers from a cache. Reading walks the strides of the outer dimensions and widens to
 * float; writing narrows into one run from the start of the destination. The layer copy builds on
 * both and picks the cheapest route the cache's type and layout allow. Type and size checks on a
 * destination come before the first byte is written to it.
 */
#include "TTS/Chatterbox/ChatterboxMultiArray.h"

#include <cstring>
#include <string>

#include "Shared/ML/FeatureArrays.h"
#include "TTS/Chatterbox/ChatterboxError.h"
#include "accelerate/Half.h"

namespace drovan::ChatterboxMultiArray {

std::vector<float> readFloats(const coreml::MLMultiArray& array) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  // Each row is copied below as one unbroken run, so its neighbouring elements must be adjacent in
  // memory. An array without strides is refused too.
  if (strides.empty() || strides.back() != 1) {
    throw ChatterboxError::processingFailed("innermost stride " + ml::shapeText(strides) +
                                            " unsupported");
  }
  const auto type = array.dataType();
  if (type != coreml::MLMultiArrayDataType::float16 &&
      type != coreml::MLMultiArrayDataType::float32) {
    throw ChatterboxError::processingFailed("unexpected MLMultiArray dataType " +
                                            std::to_string(static_cast<long>(type)));
  }
  std::int64_t count = 1;
  for (auto d : shape) count *= d;
  const std::int64_t inner = shape.empty() ? 1 : shape.back();
  // The floor of one avoids dividing by zero when the innermost dimension is 0; count is then 0 as
  // well, so no row is visited.
  const std::int64_t rows = count / (inner > 1 ? inner : 1);
  std::vector<float> out(static_cast<std::size_t>(count));
  const auto* base = static_cast<const unsigned char*>(array.dataPointer());
  const std::size_t elementBytes = array.elementSize();
  for (std::int64_t r = 0; r < rows; ++r) {
    std::int64_t offset = 0, q = r;
    // Splits the row number into outer indices, last outer dimension first. With shape [2,3,4] and
    // strides [32,8,1], row 4 gives 4 % 3 = 1 (adds 8), then q = 1 and 1 % 2 = 1 (adds 32): offset
    // 40, written to position 16 of the output.
    for (std::size_t d = shape.size() >= 1 ? shape.size() - 1 : 0; d-- > 0;) {
      offset += (q % shape[d]) * strides[d];
      q /= shape[d];
    }
    // The offset counts elements, so it is scaled to bytes here because base is a byte pointer.
    const auto* source = base + static_cast<std::size_t>(offset) * elementBytes;
    float* target = out.data() + r * inner;
    if (type == coreml::MLMultiArrayDataType::float32) {
      std::memcpy(target, source, static_cast<std::size_t>(inner) * 4);
    } else {
      accelerate::convertHalfToFloat(reinterpret_cast<const accelerate::Float16Bits*>(source),
                                     target, static_cast<std::size_t>(inner));
    }
  }
  return out;
}

void requireFloat16State(const coreml::MLMultiArray& destination, std::int64_t count,
                         const std::string& name) {
  if (destination.dataType() != coreml::MLMultiArrayDataType::float16) {
    throw ChatterboxError::processingFailed("state " + name + " is " +
                                            coreml::dataTypeName(destination.dataType()) +
                                            ", expected float16");
  }
  // Both limits must hold: 100 values need 200 bytes of storage and an element count of at least
  // 100.
  if (destination.storageByteLength() < static_cast<std::size_t>(count) * 2 ||
      destination.count() < count) {
    throw ChatterboxError::processingFailed("state " + name + " holds " +
                                            std::to_string(destination.count()) +
                                            " values, expected at least " + std::to_string(count));
  }
}

void writeFloat16(coreml::MLMultiArray& destination, const float* values, std::int64_t count,
                  const std::string& name) {
  // Has to precede the conversion, which writes count values from the data pointer without
  // consulting shape or strides.
  requireFloat16State(destination, count, name);
  accelerate::convertFloatToHalf(values,
                                 static_cast<accelerate::Float16Bits*>(destination.dataPointer()),
                                 static_cast<std::size_t>(count));
}

void requireCount(const coreml::MLMultiArray& array, std::int64_t minimum,
                  const std::string& name) {
  if (array.count() < minimum) {
    throw ChatterboxError::processingFailed(name + " holds " + std::to_string(array.count()) +
                                            " values, expected at least " +
                                            std::to_string(minimum));
  }
}

// A contiguous cache is converted layer by layer straight from its storage (a float16 one copied
// as it is: the same bits as widening and narrowing again); a strided one is widened whole with
// readFloats first.
void copyLayers(const coreml::MLMultiArray& cache, coreml::MLState& state,
                const std::string& prefix, int layers, std::int64_t layerSize) {
  using coreml::MLMultiArrayDataType;
  const auto type = cache.dataType();
  const bool direct = cache.isContiguous() && (type == MLMultiArrayDataType::float16 ||
                                               type == MLMultiArrayDataType::float32);
  std::vector<float> widened;
  // Also reached by a contiguous cache of another element type, which readFloats then refuses with
  // an exception.
  if (!direct) widened = readFloats(cache);
  for (int i = 0; i < layers; ++i) {
    const std::string name = prefix + std::to_string(i);
    // Buffers are checked one at a time as the loop reaches them, so a failure at layer 3 leaves
    // layers 0 to 2 already written.
    auto buffer = state.multiArray(name);
    if (!direct) {
      // Layer i begins at i * layerSize: with 1000 values per layer, layer 2 starts at value 2000.
      // The caller's size check on the cache is what keeps this in bounds.
      writeFloat16(*buffer, widened.data() + i * layerSize, layerSize, name);
    } else if (type == MLMultiArrayDataType::float32) {
      writeFloat16(*buffer, static_cast<const float*>(cache.dataPointer()) + i * layerSize,
                   layerSize, name);
    } else {
      // The raw copy below bypasses writeFloat16 and its check, so the same check is made here.
      requireFloat16State(*buffer, layerSize, name);
      std::memcpy(buffer->dataPointer(),
                  static_cast<const std::uint16_t*>(cache.dataPointer()) + i * layerSize,
                  static_cast<std::size_t>(layerSize) * 2);
    }
  }
}

}  // namespace drovan::ChatterboxMultiArray
