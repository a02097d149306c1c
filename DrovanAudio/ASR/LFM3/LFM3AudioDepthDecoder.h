#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ASR/LFM3/LFM3AudioInputs.h"
#include "coreml/MLModel.h"
#include "coreml/MLPredictionOptions.h"
#include "foundation/MappedFile.h"

namespace drovan {

// How the depth decoders pick codes: temperature (0: greedy), top-k cut (1...2016; anything
// else keeps every entry), presence penalty (1: none) and the window of recent frames whose
// codes count as present.
struct LFM3AudioSpeechSampling {
  float temperature = 1.0f;
  int topK = 128;
  float penalty = 1.1f;
  int window = 4096;
};

// Turns one backbone hidden state into an audio frame of 12 codes (0...2016, 2016 ending the
// audio) with the Core ML functions "depth_in" and "depth_pass": codebooks are decided four at
// a time in the caller's order, each pass seeing the slot-table rows of the codes decided so
// far. Sampling uses the caller's Gumbel noise, so picking the largest noisy score samples the
// softmax of the scaled logits within the top k.
//
// All arrays, options and providers are made once and reused; one frame at a time, from one
// caller. A failed decode leaves the decoder usable.
class LFM3AudioDepthDecoder {
 public:
  static constexpr int codebooks = 12;
  static constexpr int entries = 2017;
  static constexpr int hiddenWidth = 2048;
  static constexpr int slotWidth = 1024;
  static constexpr int undecidedRow = codebooks * entries;  // 24204
  static constexpr std::size_t tableBytes =
      static_cast<std::size_t>(undecidedRow + 1) * slotWidth * 2;

  using Codes = std::array<std::int32_t, codebooks>;
  using Order = std::array<int, codebooks>;

  // Throws invalidModel "missing tensor <name>", "unexpected depth decoder shapes", or
  // "depth_tables.f16.bin" for a table of another size.
  LFM3AudioDepthDecoder(std::shared_ptr<coreml::MLModel> depthIn,
                        std::shared_ptr<coreml::MLModel> depthPass,
                        std::shared_ptr<const foundation::MappedFile> tables,
                        LFM3AudioSpeechSampling sampling);

  // `hidden`: 2048 halves; `order`: a permutation of 0...11; `noise`: 24204 halves of Gumbel
  // noise and `counts`: 24204 recent occurrences, both indexed codebook x 2017 + code.
  // Throws processingFailed "depth decoder hidden size <n>" and the like for other input;
  // prediction errors pass through unchanged.
  Codes decode(std::span<const std::uint16_t> hidden, const Order& order,
               std::span<const std::uint16_t> noise, std::span<const std::int32_t> counts);

  // One codebook's pick from its 2017 logits (halves), its counts and noise. `row` and
  // `selection` are 2017-float work buffers. NaN logits are never picked; a row of nothing
  // but NaN throws processingFailed.
  static std::int32_t sample(std::span<const std::uint16_t> logits,
                             std::span<const std::int32_t> counts,
                             std::span<const std::uint16_t> noise,
                             const LFM3AudioSpeechSampling& sampling, std::span<float> row,
                             std::span<float> selection);
  // The k-th largest of `values` (1 <= k <= size), found in place by quickselect; NaNs must
  // have been replaced beforehand.
  static float kthLargest(std::span<float> values, std::size_t k);
  // Throws processingFailed unless `order` holds each codebook exactly once.
  static void requirePermutation(const Order& order);

 private:
  std::shared_ptr<coreml::MLModel> depthIn_, depthPass_;
  std::unique_ptr<LFM3AudioInputs> inInputs_, passInputs_;
  coreml::MLPredictionOptions inOptions_, passOptions_;
  std::shared_ptr<coreml::MLMultiArray> hidden_, depthInput_, slots_, logits_;
  std::shared_ptr<const foundation::MappedFile> tables_;
  LFM3AudioSpeechSampling sampling_;
  std::vector<float> row_, selection_;
};

}  // namespace drovan
