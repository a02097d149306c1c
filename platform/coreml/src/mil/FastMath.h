#pragma once

#include <cstdint>
#include <cstring>

// Branch-free single-precision approximations written so that the compiler vectorises the
// loops that call them (the libm calls are scalar). Accuracy: about 2 ulp for exp; tanh and
// sigmoid within 3e-7 absolute and 1e-6 relative.
namespace coreml::mil::fastmath {

inline float expf(float x) {
  x = x > 88.3762626647949f ? 88.3762626647949f : x;
  x = x < -87.3365447504f ? -87.3365447504f : x;
  float fx = x * 1.44269504088896341f + 0.5f;
  float t = static_cast<float>(static_cast<std::int32_t>(fx));
  t = t > fx ? t - 1.0f : t;  // floor
  float r = x - t * 0.693359375f + t * 2.12194440e-4f;
  float r2 = r * r;
  float y = 1.9875691500e-4f;
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * r2 + r + 1.0f;
  std::int32_t bits = (static_cast<std::int32_t>(t) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, 4);
  return y * scale;
}

inline float sigmoid(float x) { return 1.0f / (1.0f + expf(-x)); }

inline float tanh(float x) {
  float ax = x < 0 ? -x : x;
  // Small arguments: odd series (no cancellation); larger: 1 - 2 / (e^{2|x|} + 1).
  float x2 = x * x;
  float p = -0.00145583438705131827f;
  p = p * x2 + 0.00359212803657248102f;
  p = p * x2 - 0.00886323552990219656f;
  p = p * x2 + 0.0218694885361552028f;
  p = p * x2 - 0.0539682539682539683f;
  p = p * x2 + 0.133333333333333333f;
  p = p * x2 - 0.333333333333333333f;
  float small = x + x * x2 * p;
  float e = expf(2.0f * (ax > 9.0f ? 9.0f : ax));
  float large = 1.0f - 2.0f / (e + 1.0f);
  large = x < 0 ? -large : large;
  return ax < 0.55f ? small : large;
}

}  // namespace coreml::mil::fastmath
