#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coreml/MLMultiArray.h"
#include "coreml/MLState.h"

// Multi-array conversions shared by both Chatterbox loops. Failures are
// ChatterboxError::processingFailed.
namespace drovan::ChatterboxMultiArray {

// The array's elements in row-major order as floats. Float16 and float32 arrays only; outer
// dimensions may be strided, the innermost must be contiguous ("innermost stride [..]
// unsupported" otherwise).
std::vector<float> readFloats(const coreml::MLMultiArray& array);

// Converts `count` floats to float16 into the start of `destination`'s storage (a state
// buffer). A destination that is not float16 or holds fewer than `count` elements is refused
// with a message naming `name`, before anything is written.
void writeFloat16(coreml::MLMultiArray& destination, const float* values, std::int64_t count,
                  const std::string& name);

// Refuses a state buffer that is not float16 or holds fewer than `count` elements.
void requireFloat16State(const coreml::MLMultiArray& buffer, std::int64_t count,
                         const std::string& name);

// Copies `layers` consecutive blocks of `layerSize` values of `cache` (a model's key or value
// cache, layer-major) into the float16 state buffers "<prefix>0", "<prefix>1", …; each buffer
// must be float16 with at least `layerSize` elements. The caller checks the cache's size first.
void copyLayers(const coreml::MLMultiArray& cache, coreml::MLState& state,
                const std::string& prefix, int layers, std::int64_t layerSize);

// Fails with "<name> holds <n> values, expected at least <minimum>" when the array is
// smaller than a layout needs: model outputs are checked before they are read.
void requireCount(const coreml::MLMultiArray& array, std::int64_t minimum, const std::string& name);

}  // namespace drovan::ChatterboxMultiArray
