#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// Tiny compiled models with the feature names, types and shapes of the Sortformer models.
// Both hear two "speakers" as tones: slot 0 follows the loudest log-mel band near 400 Hz,
// slot 1 the loudest near 2 000 Hz (probability sigmoid(2 · (band + 5)) per model frame of
// 8 mel frames); slots 2 and 3 stay silent.
namespace sortformertest {

inline constexpr double kToneA = 400.0;
inline constexpr double kToneB = 2000.0;

struct StreamingModelOptions {
  std::int64_t spkcacheLen = 188;
  std::int64_t fifoLen = 40;
  std::int64_t chunkMelFrames = 112;
  // Only the second-choice output names ("speaker_preds", "chunk_pre_encoder_lengths",
  // "chunk_pre_encoder_embs").
  bool fallbackNames = false;
  // "chunk_pre_encoder_embs_out" as float16, with no float32 embeddings at all.
  bool float16Embeddings = false;
  // Reports this many chunk frames more than it returns embeddings for.
  std::int64_t extraReportedFrames = 0;
  // Creator-defined metadata.
  std::map<std::string, std::string> metadata;
};

// Streaming model: "chunk" [1, chunkMelFrames, 128], "spkcache" [1, spkcacheLen, 512], "fifo"
// [1, fifoLen, 512] and their int32 lengths → predictions for the valid cache frames, then
// the valid FIFO frames, then the chunk's model frames (cache and FIFO frames scored from
// embedding values 0 and 1, which carry the two band levels); the chunk's length in model
// frames (ceil of its mel frames / 8); embeddings [1, chunkMelFrames / 8, 512].
void writeStreamingModel(const std::filesystem::path& folder,
                         const StreamingModelOptions& options = {});

// Whole-file model: "mel" [1, 128, 3072] and "mel_length" → "speaker_preds" [1, 384, 4]
// from the two tones; with `swapShortWindows` a window shorter than 3 072 frames reports the
// tones in each other's slots.
void writeWholeFileModel(const std::filesystem::path& folder, bool swapShortWindows = false);

// Whole-file stand-in that echoes its input: slot k of model frame f is band k of mel frame
// 8 f, for the first `outputFrames` model frames. Without `withPredictions` the output is
// named "speaker_probs".
void writeWholeFileEcho(const std::filesystem::path& folder, bool withPredictions = true,
                        std::int64_t outputFrames = 384);

}  // namespace sortformertest
