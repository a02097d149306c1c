/*
 * Reads, fills and copies multi-arrays whatever their strides. Both fill and copyValues first test
 * whether the storage has no gaps and then work on raw memory; otherwise they go through the
 * array's indexed access, which is slower but respects padding.
 */
#include "Shared/ML/MLMultiArrayHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace drovan {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

void prefetchToNeuralEngine(const MLMultiArray& array) {
  if (array.count() == 0) return;
  // Volatile keeps the compiler from dropping reads whose results are unused.
  volatile double first = array.number(0);
  volatile double last = array.number(array.count() - 1);
  (void)first;
  (void)last;
}

void fill(MLMultiArray& array, double value) {
  const std::int64_t n = array.count();
  // Padding between rows makes the storage longer than the elements need: [2, 10] with strides
  // [16, 1] spans 26 elements but holds 20.
  const bool dense = static_cast<std::size_t>(n) * array.elementSize() == array.storageByteLength();
  if (dense) {
    if (value == 0) {
      std::memset(array.dataPointer(), 0, array.storageByteLength());
      return;
    }
    switch (array.dataType()) {
      case MLMultiArrayDataType::int32: {
        // Converting an out-of-range double or NaN to int32 is undefined in C++, so the value is
        // truncated and clamped first: -2.7 becomes -2, 1e12 becomes 2147483647 and NaN becomes 0.
        double c = std::isnan(value)
                       ? 0.0
                       : std::min(std::max(std::trunc(value), -2147483648.0), 2147483647.0);
        std::fill_n(static_cast<std::int32_t*>(array.dataPointer()), n,
                    static_cast<std::int32_t>(c));
        return;
      }
      case MLMultiArrayDataType::float64:
        std::fill_n(static_cast<double*>(array.dataPointer()), n, value);
        return;
      case MLMultiArrayDataType::float32:
        std::fill_n(static_cast<float*>(array.dataPointer()), n, static_cast<float>(value));
        return;
      default:
        break;
    }
  }
  for (std::int64_t k = 0; k < n; ++k) array.setNumber(k, value);
}

void copyValues(MLMultiArray& destination, const MLMultiArray& source) {
  if (source.dataType() == destination.dataType() && source.shape() == destination.shape() &&
      source.strides() == destination.strides() &&
      static_cast<std::size_t>(source.count()) * source.elementSize() ==
          destination.storageByteLength()) {
    std::memmove(destination.dataPointer(), source.dataPointer(), destination.storageByteLength());
    return;
  }
  const std::int64_t n = destination.count();
  // The values to copy are all read before the first write, so arrays that share memory do not
  // disturb each other.
  std::vector<double> values(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) values[k] = source.number(k);
  for (std::int64_t k = 0; k < n; ++k) destination.setNumber(k, values[k]);
}

}  // namespace drovan
