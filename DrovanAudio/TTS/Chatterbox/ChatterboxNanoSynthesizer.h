#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Catalogue/ChatterboxNanoOutputCapacity.h"
#include "TTS/Chatterbox/ChatterboxNanoConstants.h"
#include "TTS/Chatterbox/ChatterboxNanoModels.h"
#include "TTS/Chatterbox/ChatterboxSynthesizer.h"

namespace drovan {

// Turns one text into 24 kHz mono samples with a loaded Chatterbox Nano model set: the text is
// normalized and cut into BPE tokens, a prefill of the T3 model reads the voice conditioning,
// the text rows and the start-of-speech row (no position tables), its key/value cache of every
// layer goes into the decode model's float16 state, and one speech token per decode step is
// sampled (temperature, top-k, top-p, repetition penalty) until the stop token, the step limit
// or the capacity's token budget. Three silence tokens are appended; the flow model and the
// HiFT vocoder then make the samples, trimmed to two mel frames per token, the first 20 ms
// silent and the next 20 ms faded in.
//
// Keeps nothing between calls; a call runs on the caller's thread. Every failure is a
// ChatterboxError: more speech tokens than the budget is generationTooLong, model outputs
// smaller than their layouts are processingFailed naming the output. Errors of Core ML pass
// through. The same inputs and seed give the same samples.
class ChatterboxNanoSynthesizer {
 public:
  struct Parameters {
    float temperature = ChatterboxNanoConstants::temperature;
    int topK = ChatterboxNanoConstants::topK;
    float topP = ChatterboxNanoConstants::topP;
    float repetitionPenalty = ChatterboxNanoConstants::repetitionPenalty;
    std::uint64_t seed = 0;
  };

  // The samples and the six figures of the timing line (token count with the silence).
  using Result = ChatterboxSynthesizer::Result;

  // The published sizes of the Nano models for one capacity (the flow's token bucket and mel
  // frames follow the capacity; one layer's cache is 12 heads × 1 536 positions × 64 values).
  static ChatterboxGeometry geometry(ChatterboxNanoOutputCapacity capacity);

  // With the published sizes of the models' capacity, or (for scaled-down models) `geometry`.
  explicit ChatterboxNanoSynthesizer(ChatterboxNanoModels models);
  ChatterboxNanoSynthesizer(ChatterboxNanoModels models, ChatterboxGeometry geometry);

  Result synthesize(const std::string& text, const Parameters& parameters) const;

  // Speech tokens one generation may produce with the voice's prompt: the flow's token bucket
  // (capped at half its mel frames) less the prompt and the three silence tokens, at least 0.
  std::int64_t tokenBudget() const;

  // The prefill input [1, prefillLength, hiddenSize]: conditioning rows, one text-table row per
  // token, the start-of-speech row of the speech table; zeros after.
  std::vector<float> buildPrefillEmbeddings(const std::vector<int>& textTokens) const;

  const ChatterboxGeometry& geometry() const noexcept { return geometry_; }

 private:
  ChatterboxNanoModels models_;
  ChatterboxGeometry geometry_;
};

}  // namespace drovan
