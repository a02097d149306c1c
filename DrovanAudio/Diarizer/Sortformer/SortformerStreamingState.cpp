/*
 * Prepares the streaming memories, reserving room so that growth within the configured sizes does
 * not reallocate, and empties them again at the end.
 */
#include "Diarizer/Sortformer/SortformerStreamingState.h"

namespace drovan {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(config.preEncoderDims), 0.0f) {
  spkcache.reserve(static_cast<std::size_t>((config.spkcacheLen + config.spkcacheUpdatePeriod) *
                                            config.preEncoderDims));
  fifo.reserve(
      static_cast<std::size_t>((config.fifoLen + config.chunkLen) * config.preEncoderDims));
}

void SortformerStreamingState::cleanup() {
  spkcache = {};
  fifo = {};
  // Becomes empty, not preEncoderDims zeros as after construction, so a cleaned-up state cannot
  // take new silence frames.
  meanSilenceEmbedding = {};
  spkcacheLength = 0;
  fifoLength = 0;
  silenceFrameCount = 0;
  spkcachePreds.reset();
  fifoPreds.reset();
}

}  // namespace drovan
