#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingState.h"

namespace drovan {

// One chunk's speaker probabilities at 10 ms: frame-major, numSpeakers per frame.
struct Nemotron3ChunkResult {
  std::vector<float> probabilities;
  std::int64_t frameCount = 0;
  std::int64_t numSpeakers = Nemotron3Config::numSpeakers;
};

// Folds one model run into the streaming state and cuts out the chunk core's probabilities.
// The FIFO's probabilities are refreshed from every run; the chunk's valid core joins the
// FIFO; an overflowing FIFO pops at least spkcacheUpdatePeriod frames into the speaker
// cache; a cache past spkcacheLen is compressed back to spkcacheLen frames by per-speaker
// scores, quotas and boosts, keeping one silence slot per speaker filled with the model's
// learned silence embedding.
//
// Model outputs cover the valid cache frames, the valid FIFO frames and the chunk (left
// context, core, right context, padding); chunkEmbeddings cover the chunk only. Outputs too
// short for that, contexts that do not fit the chunk, a state whose arrays do not match the
// configuration or a silence embedding shorter than preEncoderDims are
// Nemotron3Error::invalidState, raised before the state is touched.
class Nemotron3StateUpdater {
 public:
  Nemotron3StateUpdater(const Nemotron3Config& config, std::vector<float> silenceEmbedding);

  Nemotron3ChunkResult update(Nemotron3StreamingState& state,
                              std::span<const float> chunkEmbeddings, std::int64_t chunkEncLength,
                              std::span<const float> predictions,
                              std::span<const float> highResPredictions, std::int64_t lc,
                              std::int64_t rc) const;

  // `frames` embedding frames with their probabilities, reduced to exactly spkcacheLen.
  struct CompressedCache {
    std::vector<float> embeddings;     // spkcacheLen × preEncoderDims
    std::vector<float> probabilities;  // spkcacheLen × numSpeakers
  };
  CompressedCache compress(std::span<const float> embeddings, std::span<const float> probabilities,
                           std::int64_t frames) const;

  const Nemotron3Config& config() const noexcept { return config_; }
  const std::vector<float>& silenceEmbedding() const noexcept { return silenceEmbedding_; }

 private:
  Nemotron3Config config_;
  std::vector<float> silenceEmbedding_;
};

}  // namespace drovan
