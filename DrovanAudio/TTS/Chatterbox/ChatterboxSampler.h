#pragma once

#include <span>

#include "TTS/Chatterbox/ChatterboxRandom.h"

namespace drovan::ChatterboxSampler {

// Draws one token from `logits` (changed in place by the penalty and temperature steps):
// repetition penalty over the distinct history tokens (skipped at exactly 1), temperature
// (skipped at exactly 1, floored at 1e-6), softmax, min-p (when above 0), top-p (when below
// 1), then an inverse-distribution walk with exactly one uniform draw of `generator`.
// History tokens outside the logits are ignored.
int sampleToken(std::span<float> logits, std::span<const int> history, ChatterboxRandom& generator,
                float temperature, float repetitionPenalty, float minP, float topP);

}  // namespace drovan::ChatterboxSampler
