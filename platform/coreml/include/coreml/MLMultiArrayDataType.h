#pragma once

#include <cstddef>
#include <string>

namespace coreml {

// Element types of multi-arrays, with the platform's numeric codes: error texts elsewhere
// print the raw value, so the numbers are part of the interface.
enum class MLMultiArrayDataType : long {
  float16 = 65552,
  float32 = 65568,
  float64 = 65600,
  int32 = 131104,
};

// Bytes per element; 0 for a value outside the enumeration.
std::size_t elementSize(MLMultiArrayDataType type) noexcept;
bool isKnownDataType(MLMultiArrayDataType type) noexcept;
// "float16", "float32", "float64", "int32", or the raw number for anything else.
std::string dataTypeName(MLMultiArrayDataType type);

}  // namespace coreml
