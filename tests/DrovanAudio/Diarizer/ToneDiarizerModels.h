#pragma once

#include <cstdint>

#include "mlmodel/MilWriter.h"

// What the streaming diarizer test models (Sortformer, Nemotron 3) share. They hear two
// "speakers" as tones in log-mel frames: slot 0 the loudest band near 400 Hz, slot 1 the
// loudest near 2 000 Hz, each with probability sigmoid(2 · (level + 5)) per model frame of
// 8 mel frames; the other slots stay silent. Earlier frames come back as 512-wide embeddings
// (speaker cache and FIFO) whose values 0 and 1 carry the two levels.
namespace tonediarizer {

inline constexpr std::int64_t kBands = 128;
inline constexpr std::int64_t kDims = 512;

// `op`(x, y) with a float literal y.
mlmodel::Var scalar(mlmodel::MilWriter& w, const char* op, const mlmodel::Var& x, double y);

// [frames, 2] levels → [frames, slots] probabilities: the two tones, then silent slots.
mlmodel::Var probabilities(mlmodel::MilWriter& w, const mlmodel::Var& levels, std::int64_t frames,
                           std::int64_t slots);

// Mel frames [1, melFrames, 128] → per model frame the loudest band near each tone
// [melFrames / 8, 2]. Frames past `length` (int32 [1]) count as silence (-16), as a model
// masks its zero padding.
mlmodel::Var toneLevels(mlmodel::MilWriter& w, const mlmodel::Var& mel, std::int64_t melFrames,
                        const mlmodel::Var& length);

// The streaming inputs, declared in this order: "chunk" [1, melFrames, 128], "chunk_lengths",
// "spkcache" [1, cacheLen, 512], "spkcache_lengths", "fifo" [1, fifoLen, 512], "fifo_lengths"
// (lengths int32 [1]).
struct StreamingInputs {
  mlmodel::Var chunk, chunkLengths, spkcache, spkcacheLengths, fifo, fifoLengths;
};
StreamingInputs streamingInputs(mlmodel::MilWriter& w, std::int64_t melFrames,
                                std::int64_t cacheLen, std::int64_t fifoLen);

// Probabilities [cacheLen + fifoLen + chunkFrames, slots] for the valid cache frames, then the
// valid FIFO frames, then the chunk's frames (`chunkLevels`, from toneLevels), packed at the
// front as the models pack them.
mlmodel::Var packedPredictions(mlmodel::MilWriter& w, const StreamingInputs& in,
                               const mlmodel::Var& chunkLevels, std::int64_t cacheLen,
                               std::int64_t fifoLen, std::int64_t chunkFrames, std::int64_t slots);

}  // namespace tonediarizer
