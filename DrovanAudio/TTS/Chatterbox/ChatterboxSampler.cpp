/*
 * Penalty and temperature rewrite the caller's logits; everything after the softmax runs on a
 * local probability vector. Min-p and top-p zero what they reject and rescale the rest to sum to
 * one, so the final walk can subtract probabilities from a single uniform draw.
 */
#include "TTS/Chatterbox/ChatterboxSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace drovan::ChatterboxSampler {
namespace {

void applyRepetitionPenalty(std::span<float> logits, std::span<const int> history, float penalty) {
  std::vector<int> seen(history.begin(), history.end());
  // Sorting and removing duplicates penalizes a token once, however often it was drawn.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  for (int token : seen) {
    if (token < 0 || static_cast<std::size_t>(token) >= logits.size()) continue;
    float& logit = logits[static_cast<std::size_t>(token)];
    // A penalty above 1 lowers both signs: with 2, a logit of 3 becomes 1.5 and -3 becomes -6.
    logit = logit < 0 ? logit * penalty : logit / penalty;
  }
}

void applyTopP(std::vector<float>& p, float topP) {
  std::vector<std::size_t> order(p.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return p[a] > p[b]; });
  float kept = 0;
  std::size_t cut = order.size();
  for (std::size_t k = 0; k < order.size(); ++k) {
    kept += p[order[k]];
    // The token that crosses topP stays: 0.5, 0.3, 0.2 with topP 0.7 keeps the first two, rescaled
    // to 0.625 and 0.375.
    if (kept >= topP) {
      cut = k + 1;
      break;
    }
  }
  for (std::size_t k = cut; k < order.size(); ++k) p[order[k]] = 0;
  for (auto& v : p) v /= kept;
}

}  // namespace

int sampleToken(std::span<float> logits, std::span<const int> history, ChatterboxRandom& generator,
                float temperature, float repetitionPenalty, float minP, float topP) {
  if (repetitionPenalty != 1.0f) applyRepetitionPenalty(logits, history, repetitionPenalty);
  if (temperature != 1.0f) {
    const float scale = 1.0f / (temperature <= 1e-6f ? 1e-6f : temperature);
    for (auto& logit : logits) logit *= scale;
  }

  float maximum = -std::numeric_limits<float>::infinity();
  for (float logit : logits) maximum = std::max(maximum, logit);
  std::vector<float> p(logits.size());
  float sum = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow.
    p[i] = std::exp(logits[i] - maximum);
    sum += p[i];
  }
  for (auto& v : p) v /= sum;

  if (minP > 0) {
    float best = 0;
    for (float v : p) best = std::max(best, v);
    const float threshold = best * minP;
    float kept = 0;
    for (auto& v : p) {
      if (v < threshold) v = 0;
      kept += v;
    }
    for (auto& v : p) v /= kept;
  }
  if (topP < 1) applyTopP(p, topP);

  float r = static_cast<float>(generator.nextUniform());
  int lastPositive = -1;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!(p[i] > 0)) continue;
    lastPositive = static_cast<int>(i);
    r -= p[i];
    if (r <= 0) return lastPositive;
  }
  // Rounding can leave r above zero after the walk; the last token with a positive probability is
  // then taken.
  return lastPositive < 0 ? 0 : lastPositive;
}

}  // namespace drovan::ChatterboxSampler
