#pragma once

#include "coreml/MLMultiArray.h"

namespace drovan {

// Touches the first and last element (nothing else); a no-op on this platform's memory.
void prefetchToNeuralEngine(const coreml::MLMultiArray& array);

// Sets every element to `value`. Dense storage takes one fast pass (bytes cleared for 0;
// otherwise int32, float64 and float32 storage written directly); anything else is set
// element by element.
void fill(coreml::MLMultiArray& array, double value);

// Copies `source`'s values into `destination`: one byte copy when both have the same type,
// shape and strides and the source is dense, otherwise element by element in row-major
// order (source elements 0 … destination count − 1).
void copyValues(coreml::MLMultiArray& destination, const coreml::MLMultiArray& source);

}  // namespace drovan
