#pragma once

#include <cstdint>

namespace coreml::mil {

// The fast approximations of FastMath.h over arrays, built for each vector width the
// processor may have (the wider builds round each multiply-add once). `y` may be `x`.
void expValues(const float* x, float* y, std::int64_t n);
void sigmoidValues(const float* x, float* y, std::int64_t n);
void tanhValues(const float* x, float* y, std::int64_t n);
void siluValues(const float* x, float* y, std::int64_t n);
// x·sigmoid(1.5957691·(x + 0.044715·x³)), the tanh form of gelu without its cancellation.
void geluTanhValues(const float* x, float* y, std::int64_t n);
// x·sigmoid(1.702·x).
void geluSigmoidValues(const float* x, float* y, std::int64_t n);

// y = softmax(x) over one contiguous row of n > 0 values (exp of x − max, over their sum).
void softmaxValues(const float* x, float* y, std::int64_t n);

}  // namespace coreml::mil
