#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

// Tiny compiled models with the feature names and shapes of the Nemotron 3 diarization
// models. They hear two "speakers" as tones: slot 0 the loudest log-mel band near 400 Hz,
// slot 1 the loudest near 2 000 Hz, with probability sigmoid(2 · (level + 5)); slots 2–7
// stay silent. Every 10 ms output frame repeats its 80 ms frame.
namespace nemotron3test {

inline constexpr double kToneA = 400.0;
inline constexpr double kToneB = 2000.0;

struct FullGraphOptions {
  std::int64_t chunkEncFrames = 13;
  std::int64_t fifoLen = 40;
  std::int64_t spkcacheLen = 264;
  // Outputs without their batch dimension: the diarizer's output backings do not fit them.
  bool unbatchedOutputs = false;
  // Outputs of 16-bit floats.
  bool float16Outputs = false;
  // Probabilities for only this many packed frames (fewer than the diarizer expects).
  std::optional<std::int64_t> predictionFrames;
};

// Full graph: "chunk" [1, E·8, 128] and "spkcache", "fifo" with their int32 lengths →
// "speaker_preds" [1, P, 8] over the valid cache frames, the valid FIFO frames and the chunk
// (cache and FIFO frames scored from embedding values 0 and 1, which carry the two band
// levels), "speaker_preds_10ms" [1, 8P, 8] and "chunk_pre_encode_embs" [1, E, 512].
void writeFullGraphModel(const std::filesystem::path& folder, const FullGraphOptions& options = {});

// Split graph: "packed" [1, P, 512], "attn_bias" [1, 1, 1, P] and "output_mask" [1, P, 1] →
// "speaker_preds" and "speaker_preds_10ms": slots 0 and 1 scored from values 0 and 1 of each
// packed row, times the mask; slot 6 is 1 − mask and slot 7 the bias / −30 000, so both are
// 0 on the rows the diarizer uses and show where the padding starts.
void writeSplitGraphModel(const std::filesystem::path& folder, std::int64_t packedFrames);

// A projection [1024, 512] for the split graph whose embedding values 0 and 1 are the mean of
// the mel bands `bandA` and `bandB` over a frame's eight mel frames.
std::vector<float> projection(std::int64_t bandA, std::int64_t bandB);

}  // namespace nemotron3test
