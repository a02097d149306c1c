#pragma once

#include <span>

#include "TTS/Chatterbox/ChatterboxRandom.h"

namespace drovan::ChatterboxNanoSampler {

// Chooses the next Chatterbox Nano speech token from `logits` (changed in place): temperature
// (skipped at exactly 1 and at 0 or below), top-k (at least 1 and below the logit count; ties
// with the k-th value survive), top-p (below 1), then the repetition penalty over the distinct
// history ids (skipped at exactly 1; ids the filters removed stay removed), then one draw.
// Consumes exactly one uniform of `generator`; returns 0 when no id has any weight. History ids
// outside the logits are ignored.
int sampleNextToken(std::span<float> logits, std::span<const int> history, int topK,
                    ChatterboxRandom& generator, float temperature, float topP,
                    float repetitionPenalty);

}  // namespace drovan::ChatterboxNanoSampler
