#pragma once

#include <algorithm>
#include <cmath>
#include <string>

namespace coreml::mil {

// The element activations the recurrent ops (gru, rnn, lstm) take by name.
using RecurrentActivation = float (*)(float);

inline float recurrentSigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }
inline float recurrentTanh(float v) { return std::tanh(v); }
inline float recurrentRelu(float v) { return v > 0 ? v : 0; }
inline float recurrentLinear(float v) { return v; }
inline float recurrentHardSigmoid(float v) {
  return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f);
}

// The activation of that name, or null when there is none; each op reports its own error.
inline RecurrentActivation recurrentActivationNamed(const std::string& name) {
  if (name == "sigmoid") return recurrentSigmoid;
  if (name == "tanh") return recurrentTanh;
  if (name == "relu") return recurrentRelu;
  if (name == "linear") return recurrentLinear;
  if (name == "sigmoid_hard") return recurrentHardSigmoid;
  return nullptr;
}

}  // namespace coreml::mil
