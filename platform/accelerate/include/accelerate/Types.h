#pragma once

#include <cstddef>
#include <cstdint>

namespace accelerate {

// Element counts and strides as the vector routines take them. Strides are in elements and
// may be negative, so a vector can be walked backwards.
using vDSP_Length = unsigned long;
using vDSP_Stride = long;

// A complex vector stored as two planes of real and imaginary parts.
struct DSPSplitComplex {
  float* realp;
  float* imagp;
};

struct DSPComplex {
  float real;
  float imag;
};

}  // namespace accelerate
