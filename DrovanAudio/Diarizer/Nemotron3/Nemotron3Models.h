#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/Nemotron3/Nemotron3Config.h"
#include "Diarizer/Nemotron3/Nemotron3StreamingState.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLPredictionOptions.h"

namespace drovan {

class ANEMemoryOptimizer;

// The loaded Nemotron 3 diarization model with everything one inference needs: input arrays
// in the model's fixed shapes (allocated once, 64-byte aligned), output buffers bound as
// output backings, and for the split graph the pre-encode projection computed on the CPU.
// Each run takes one chunk of mel features against the current FIFO and speaker cache and
// returns the speaker probabilities of the whole packed sequence (valid cache frames, valid
// FIFO frames, then the chunk) at 80 ms and 10 ms, plus the chunk's embedding frames.
//
// A value whose copies share one set of buffers and one set of prediction options: their runs
// take turns, one inference at a time over all copies, so diarizers made from one set of
// models may run on different threads (each waits for the other's inference). A model that refuses
// the output backings is retried once without them, and from then on every prediction of these
// models runs without them.
//
// Errors: Core ML errors as they come; Nemotron3Error::inferenceFailed for missing outputs
// or outputs of the wrong width; Nemotron3Error::invalidState for runSplit on full-graph
// models and lengths that do not fit the model's 32-bit inputs; loading errors below.
class Nemotron3Models {
 public:
  struct Output {
    std::vector<float> predictions;         // [P, numSpeakers]
    std::vector<float> highResPredictions;  // [P × upsampleFactor, numSpeakers]
    std::vector<float> chunkEmbeddings;     // [chunkEncFrames, preEncoderDims]
    std::int64_t chunkLength = 0;           // valid encoder frames of the chunk
    double inputPrepSeconds = 0;
    double predictSeconds = 0;
    double readbackSeconds = 0;
  };

  // `preEncodeProjection` (1024 × preEncoderDims, row-major) only for split graphs.
  Nemotron3Models(const Nemotron3Config& config, std::shared_ptr<coreml::MLModel> model,
                  std::vector<float> silenceEmbedding,
                  std::optional<std::vector<float>> preEncodeProjection,
                  double compilationDuration);

  // Full graph: mel chunk, cache and FIFO with their lengths.
  Output run(std::span<const float> chunk, std::int64_t chunkLength,
             const Nemotron3StreamingState& state, const Nemotron3Config& config) const;
  // Split graph: one packed sequence of embeddings with an attention bias and output mask.
  Output runSplit(std::span<const float> chunk, std::int64_t chunkLength,
                  const Nemotron3StreamingState& state, const Nemotron3Config& config) const;

  // Loads `directory / config.modelFileName` (or compiles its ".mlpackage"), then
  // "learnable_sil_emb.bin" and, for split graphs, "pre_encode_proj_t.bin" from `directory`.
  // Missing or ill-sized files are Nemotron3Error::modelLoadFailed; Core ML errors as they
  // come.
  static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                              coreml::MLComputeUnits computeUnits);
  // Makes sure `cacheDirectory` (default: the shared models folder) holds the current release
  // in "nemotron-3-diarization", downloading the preset's model folder and any missing side
  // file, then loads it. A folder without the current release marker is removed first.
  static Nemotron3Models loadFromHuggingFace(
      const Nemotron3Config& config,
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
      coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
      const DownloadProgressHandler& progressHandler = {});
  // The repository folder loadFromHuggingFace keeps under a base folder.
  static std::filesystem::path repositoryFolder(
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt);

  // A multi-array's values in row-major order of its shape as 32-bit floats, honouring any
  // row padding; float16 storage is converted (by the Core ML conversion from release 15 on,
  // the vector conversion before).
  static std::vector<float> readFloats(const coreml::MLMultiArray& array);

  const std::shared_ptr<coreml::MLModel>& model() const noexcept;
  const std::vector<float>& silenceEmbedding() const noexcept;
  const std::optional<std::vector<float>>& preEncodeProjection() const noexcept;
  double compilationDuration() const noexcept;
  // The shared options; their backings are empty once the model has refused them.
  const coreml::MLPredictionOptions& predictionOptions() const noexcept;

 private:
  struct Shared;
  std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace drovan
