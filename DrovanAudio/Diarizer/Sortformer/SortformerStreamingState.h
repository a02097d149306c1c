#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Diarizer/Sortformer/SortformerConfig.h"

namespace drovan {

// The streaming model's memories: a speaker cache of older pre-encoder embedding frames
// chosen to represent every speaker, a FIFO of the most recent ones, and the mean embedding
// of the frames judged silent. Arrays are frame-major (preEncoderDims per embedding frame,
// numSpeakers per probability frame). A plain value; the diarizer serialises its updates.
struct SortformerStreamingState {
  std::vector<float> spkcache;
  std::int64_t spkcacheLength = 0;
  // Absent until the cache first overflows.
  std::optional<std::vector<float>> spkcachePreds;
  std::vector<float> fifo;
  std::int64_t fifoLength = 0;
  // Absent until the first chunk.
  std::optional<std::vector<float>> fifoPreds;
  std::vector<float> meanSilenceEmbedding;
  std::int64_t silenceFrameCount = 0;

  // Empty memories, a zero silence embedding, storage reserved for the largest sizes
  // reached between two compressions.
  explicit SortformerStreamingState(const SortformerConfig& config);
  // Releases everything (the silence embedding too); replace the state before reuse.
  void cleanup();
};

}  // namespace drovan
