/*
 * Turns two uniform draws into one normal value; the first is floored at 1e-12 so the logarithm
 * stays finite.
 */
#include "TTS/Chatterbox/ChatterboxRandom.h"

#include <algorithm>
#include <cmath>

namespace drovan {

float ChatterboxRandom::nextNormal() noexcept {
  const double u1 = nextUniform();
  const double u2 = nextUniform();
  return static_cast<float>(std::sqrt(-2.0 * std::log(std::max(u1, 1e-12))) *
                            std::cos(6.283185307179586 * u2));
}

}  // namespace drovan
