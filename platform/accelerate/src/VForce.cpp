/*
 * Applies a standard math function to each element of an array, for float and double. The public
 * functions only choose which wrapper to plug into one of two shared loops.
 */
#include "accelerate/VForce.h"

#include <cmath>

namespace accelerate {
namespace {

// The function is a template argument, so each instance calls it directly. The length comes
// through a pointer and is read once; zero or less does nothing. Element i is read before it is
// written, so y may equal x.
template <float (*F)(float)>
void apply(float* y, const float* x, const int* n) {
  const int count = *n;
  for (int i = 0; i < count; ++i) y[i] = F(x[i]);
}

// These wrappers give each overloaded std function one exact signature, which the template
// parameter needs. Out-of-domain inputs are not filtered: the logarithm or square root of a
// negative number gives NaN.
float expF(float v) { return std::exp(v); }
float logF(float v) { return std::log(v); }
float log10F(float v) { return std::log10(v); }
float sqrtF(float v) { return std::sqrt(v); }
float tanhF(float v) { return std::tanh(v); }
float cosF(float v) { return std::cos(v); }
float sinF(float v) { return std::sin(v); }

double expD(double v) { return std::exp(v); }
double logD(double v) { return std::log(v); }
double sqrtD(double v) { return std::sqrt(v); }

template <double (*F)(double)>
void applyD(double* y, const double* x, const int* n) {
  const int count = *n;
  for (int i = 0; i < count; ++i) y[i] = F(x[i]);
}

}  // namespace

void vvexp(double* y, const double* x, const int* n) { applyD<expD>(y, x, n); }
void vvlog(double* y, const double* x, const int* n) { applyD<logD>(y, x, n); }
void vvsqrt(double* y, const double* x, const int* n) { applyD<sqrtD>(y, x, n); }

void vvexpf(float* y, const float* x, const int* n) { apply<expF>(y, x, n); }
void vvlogf(float* y, const float* x, const int* n) { apply<logF>(y, x, n); }
void vvlog10f(float* y, const float* x, const int* n) { apply<log10F>(y, x, n); }
void vvsqrtf(float* y, const float* x, const int* n) { apply<sqrtF>(y, x, n); }
void vvtanhf(float* y, const float* x, const int* n) { apply<tanhF>(y, x, n); }
void vvcosf(float* y, const float* x, const int* n) { apply<cosF>(y, x, n); }
void vvsinf(float* y, const float* x, const int* n) { apply<sinF>(y, x, n); }

}  // namespace accelerate
