/*
 * Picks one token id from a row of logits by narrowing the row in place and then drawing from what
 * is left. Each filter removes an id by setting its logit to −∞, which the later stages and the
 * final softmax treat as weight 0. The stages depend on their order: the nucleus is measured on
 * the scaled, top-k filtered logits, and the repetition penalty comes after it, so the weights are
 * computed anew for the draw.
 */
#include "TTS/Chatterbox/ChatterboxNanoSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace drovan::ChatterboxNanoSampler {
namespace {

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// Softmax weights relative to the largest logit: 0 for −∞ and NaN. An infinite maximum gives
// its own ids weight 1 and every other id 0 (the limit of the softmax) instead of NaN.
float weightSum(std::span<const float> logits, std::vector<float>& weights) {
  float m = kMinusInfinity;
  for (float v : logits) {
    if (!std::isnan(v) && v > m) m = v;
  }
  weights.resize(logits.size());
  float sum = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const float v = logits[i];
    float w = 0;
    if (std::isnan(v) || v == kMinusInfinity) {
      w = 0;
    } else if (std::isinf(m)) {
      w = v == m ? 1.0f : 0.0f;
    } else {
      // The exponent is at most 0, so the weight stays within 0 to 1 and cannot overflow: logits
      // 1000 and 999 give 1 and about 0.37.
      w = std::exp(v - m);
    }
    weights[i] = w;
    sum += w;
  }
  return sum;
}

}  // namespace

int sampleNextToken(std::span<float> logits, std::span<const int> history, int topK,
                    ChatterboxRandom& generator, float temperature, float topP,
                    float repetitionPenalty) {
  const std::size_t count = logits.size();

  if (temperature > 0 && temperature != 1.0f) {
    const float scale = 1.0f / temperature;
    for (float& v : logits) v *= scale;
  }

  if (topK >= 1 && static_cast<std::size_t>(topK) < count) {
    std::vector<float> sorted(logits.begin(), logits.end());
    // Descending, NaN first so that the comparison stays a strict weak order.
    const auto descending = [](float a, float b) {
      return (std::isnan(a) && !std::isnan(b)) || a > b;
    };
    std::nth_element(sorted.begin(), sorted.begin() + (topK - 1), sorted.end(), descending);
    // The k-th largest value. For logits 5, 3, 3, 1 and k = 2 it is 3, so only the 1 is removed
    // and three ids stay.
    const float threshold = sorted[static_cast<std::size_t>(topK - 1)];
    for (float& v : logits) {
      if (v < threshold) v = kMinusInfinity;
    }
  }

  std::vector<float> weights;
  // With no positive weight every id is already −∞ or NaN: nothing to cut.
  const float nucleusSum = topP < 1.0f ? weightSum(logits, weights) : 0.0f;
  if (nucleusSum > 0) {
    const float sum = nucleusSum;
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable, so equal weights keep the lower id first and the cut falls in the same place each
    // time.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
    float running = 0;
    bool cut = false;
    for (std::size_t id : order) {
      if (cut) {
        logits[id] = kMinusInfinity;
        continue;
      }
      // The id that reaches topP is kept and the cut starts after it: shares 0.5, 0.3, 0.2 with
      // topP 0.7 keep the first two. The heaviest id therefore survives even a topP of 0.
      running += weights[id] / sum;
      if (running >= topP) cut = true;
    }
  }

  if (repetitionPenalty != 1.0f) {
    std::vector<bool> seen(count, false);
    for (int id : history) {
      if (id < 0 || static_cast<std::size_t>(id) >= count || seen[id]) continue;
      seen[id] = true;
      float& v = logits[id];
      if (std::isinf(v) || std::isnan(v)) continue;
      // A penalty above 1 must lower both signs: at 1.2, 2.4 becomes 2 and −1 becomes −1.2.
      // Dividing a negative logit would raise it instead.
      v = v >= 0 ? v / repetitionPenalty : v * repetitionPenalty;
    }
  }

  const float sum = weightSum(logits, weights);
  // Walks the weights until the draw is used up: weights 1, 0.5, 0.5 and a uniform of 0.6 give
  // 1.2, then 0.2, then −0.3, so id 1 is chosen. If rounding leaves a remainder, the last id with
  // weight stands. The uniform is drawn even when the sum is 0, which keeps the generator in step.
  float r = static_cast<float>(generator.nextUniform()) * sum;
  int chosen = 0;
  for (std::size_t id = 0; id < count; ++id) {
    if (weights[id] <= 0) continue;
    r -= weights[id];
    chosen = static_cast<int>(id);
    if (r <= 0) break;
  }
  return chosen;
}

}  // namespace drovan::ChatterboxNanoSampler
