#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Diarizer/Sortformer/SortformerStreamingState.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// One chunk's probabilities, split into the chunk core (confirmed) and its right context
// (tentative); frame-major, numSpeakers per frame.
struct StreamingUpdateResult {
  std::vector<float> confirmed;
  std::vector<float> tentative;
  std::int64_t numSpeakers = SortformerConfig::numSpeakers;

  std::int64_t confirmedFrameCount() const noexcept {
    return static_cast<std::int64_t>(confirmed.size()) / numSpeakers;
  }
  std::int64_t tentativeFrameCount() const noexcept {
    return static_cast<std::int64_t>(tentative.size()) / numSpeakers;
  }
};

// Folds one model run into the streaming state: refreshes the FIFO's probabilities, appends
// the chunk core to the FIFO, moves the oldest FIFO frames into the speaker cache when the
// FIFO overflows (learning the silence embedding from them), and compresses the cache back
// to spkcacheLen frames with per-speaker scores, boosts and quotas. Stateless apart from
// its configuration; the state is passed in.
//
// `preds` covers the cache frames, then the FIFO frames, then the chunk's left context, core
// and right context; `chunk` holds the chunk's embeddings only. Errors (SortformerError):
// insufficientPredsLength / insufficientChunkLength when the model's outputs are shorter
// than the state and contexts need, invalidState for contexts that do not fit the chunk.
// After a length error the state keeps what the steps before it did (the FIFO refresh).
class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(const SortformerConfig& config);

  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state,
                                        std::span<const float> chunk, std::span<const float> preds,
                                        std::int64_t leftContext, std::int64_t rightContext) const;

  // Shrinks a cache longer than spkcacheLen back to spkcacheLen frames; needs spkcachePreds.
  void compressSpeakerCache(SortformerStreamingState& state) const;

  // 1 / (1 + e^−x) per element.
  static std::vector<float> applySigmoid(std::span<const float> logits);

  const SortformerConfig& config() const noexcept { return config_; }

 private:
  void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                            std::span<const float> probabilities, std::int64_t frames) const;
  // Per speaker-major position k·N + f, the score of frame f for speaker k, N = frames + z.
  std::vector<float> cacheScores(std::span<const float> probabilities, std::int64_t frames) const;

  AppLogger logger_;
  SortformerConfig config_;
};

}  // namespace drovan
