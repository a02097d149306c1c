#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Diarizer/Sortformer/SortformerConfig.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

class ANEMemoryOptimizer;

// The loaded streaming Sortformer network (pre-encoder, encoder and speaker head in one
// model) with the six aligned input buffers every call reuses. A value whose fields are
// shared references: copies share the model and buffers, so their owner runs one
// prediction at a time (the diarizer does so under its lock).
//
// Model interface: inputs "chunk" [1, chunkMelFrames, 128], "spkcache" [1, spkcacheLen, 512],
// "fifo" [1, fifoLen, 512] (float32) and their int32 [1] lengths "chunk_lengths",
// "spkcache_lengths", "fifo_lengths"; outputs "speaker_preds_out" (else "speaker_preds"),
// "chunk_pre_encoder_lengths_out" (else "chunk_pre_encoder_lengths") and
// "chunk_pre_encoder_embs_out" (float32 or float16) else "chunk_pre_encoder_embs". The
// creator-defined metadata may carry the geometry the model was exported with.
//
// Errors: load failures (compile, load, download, buffers) are rethrown as they come;
// SortformerError::modelLoadFailed for a configuration without a variant or a bundle the hub
// did not return; SortformerError::inferenceFailed for missing outputs.
class SortformerModels {
 public:
  // The geometry the model carries in its metadata, in model frames.
  struct EmbeddedConfig {
    std::int64_t chunkLen = 0;
    std::int64_t chunkLeftContext = 0;
    std::int64_t chunkRightContext = 0;
    std::int64_t fifoLen = 0;
    std::int64_t spkcacheLen = 0;
    bool operator==(const EmbeddedConfig&) const = default;
  };
  struct MainModelOutput {
    std::vector<float> predictions;      // frame-major, numSpeakers per frame
    std::vector<float> chunkEmbeddings;  // frame-major, preEncoderDims per frame
    std::int64_t chunkLength = 0;        // the chunk's length in model frames
  };

  SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                   double compilationDuration);

  // Compiles the model at the path (whatever its extension) and loads it; compute units
  // default to recommendedComputeUnits(config).
  static SortformerModels load(const SortformerConfig& config,
                               const std::filesystem::path& mainModelPath,
                               std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
  // The variant's bundle from the model hub (downloaded into cacheDirectory, by default the
  // shared models directory, when missing), with the hub's one cache recovery.
  static SortformerModels loadFromHuggingFace(
      const SortformerConfig& config,
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
      std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt,
      const DownloadProgressHandler& progressHandler = {});

  // One model call. Inputs longer than their buffer are cut, shorter ones zero-padded.
  MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                               std::span<const float> spkcache, std::int64_t spkcacheLength,
                               std::span<const float> fifo, std::int64_t fifoLength) const;

  // None unless all five keys are present and parse as base-10 integers.
  std::optional<EmbeddedConfig> embeddedConfig() const;

  // cpuOnly for the fp16 high-context variants on machines under 8 GiB (that build's Neural
  // Engine compile takes minutes), all otherwise. `physicalMemoryBytes` defaults to the
  // machine's.
  static coreml::MLComputeUnits recommendedComputeUnits(
      const SortformerConfig& config, std::optional<std::uint64_t> physicalMemoryBytes = {});
  // Low-precision GPU accumulation on; cpuAndNeuralEngine when "CI" is set, else all.
  static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();

  const std::shared_ptr<coreml::MLModel>& mainModel() const noexcept { return mainModel_; }
  double compilationDuration() const noexcept { return compilationDuration_; }

 private:
  std::shared_ptr<coreml::MLModel> mainModel_;
  double compilationDuration_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::shared_ptr<coreml::MLMultiArray> chunkArray_, fifoArray_, spkcacheArray_;
  std::shared_ptr<coreml::MLMultiArray> chunkLengthArray_, fifoLengthArray_, spkcacheLengthArray_;
};

// A base-10 integer: an optional sign, then digits only, within the 64-bit range.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

}  // namespace drovan
