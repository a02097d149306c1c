#pragma once

// Element-wise transcendental functions over float arrays, with the platform's vForce
// argument order: destination, source, pointer to the count. Destination and source may be
// the same array.
namespace accelerate {

void vvexpf(float* y, const float* x, const int* n);
void vvlogf(float* y, const float* x, const int* n);
void vvlog10f(float* y, const float* x, const int* n);
void vvsqrtf(float* y, const float* x, const int* n);
void vvtanhf(float* y, const float* x, const int* n);
void vvcosf(float* y, const float* x, const int* n);
void vvsinf(float* y, const float* x, const int* n);

// Double-precision forms.
void vvexp(double* y, const double* x, const int* n);
void vvlog(double* y, const double* x, const int* n);
void vvsqrt(double* y, const double* x, const int* n);

}  // namespace accelerate
