#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TTS/Supertonic3/Supertonic3Config.h"
#include "TTS/Supertonic3/Supertonic3VectorEstimator.h"
#include "coreml/MLModelConfiguration.h"

namespace coreml {
class MLModel;
}

namespace drovan {

// The loaded Core ML models of one Supertonic 3 manager. On first use it has the resource
// downloader ensure the files of its vector-estimator option, reads "tts.json" (a missing or
// broken file keeps the defaults, a broken one with a warning), and loads the text encoder,
// duration predictor and vocoder with the store's compute units. The vector estimator is
// loaded with them for the dynamic options (CPU and GPU for the quantized one, the store's
// units for float16); for the Neural Engine option each fixed-length bucket (128, 256, 512
// latent frames) is loaded when a chunk first needs it, on the CPU and Neural Engine. A
// CPU-only store keeps every model on the CPU.
//
//   Supertonic3ModelStore store(std::nullopt, coreml::MLComputeUnits::all,
//                               Supertonic3VectorEstimator::defaultOption());
//   store.loadIfNeeded();
//   auto [estimator, padded] = store.vectorEstimator(200);  // the 256-frame model, 256
//
// Errors are Supertonic3Error: modelFileNotFound, corruptedModel, downloadFailed,
// notInitialized (a getter before loading), inferenceFailed (a latent beyond the largest
// bucket). Every operation is serialized on the store's lock, so a bucket model is loaded at
// most once; loaded models are immutable and may be used by several threads at once.
class Supertonic3ModelStore {
 public:
  using Path = std::filesystem::path;
  using Model = std::shared_ptr<const coreml::MLModel>;

  static constexpr const char* logCategory = "Supertonic3ModelStore";

  struct Bucketed {
    Model model;
    std::int64_t paddedLength = 0;
  };

  Supertonic3ModelStore(std::optional<Path> directory, coreml::MLComputeUnits computeUnits,
                        Supertonic3VectorEstimator vectorEstimator);
  ~Supertonic3ModelStore();
  Supertonic3ModelStore(const Supertonic3ModelStore&) = delete;
  Supertonic3ModelStore& operator=(const Supertonic3ModelStore&) = delete;

  void loadIfNeeded();
  Model textEncoder() const;
  Model durationPredictor() const;
  Model vocoder() const;
  // The vector estimator for a latent of `latentLength` frames, and the length to pad to.
  Bucketed vectorEstimator(std::int64_t latentLength);
  Path repoDir() const;
  Path unicodeIndexerURL() const;
  // Releases every model; the repository folder and the configuration stay.
  void unload();
  Supertonic3Config config() const;

  coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }
  Supertonic3VectorEstimator vectorEstimatorOption() const noexcept { return veOption_; }
  // The buckets loaded so far (for tests and diagnostics).
  std::vector<int> loadedBuckets() const;

  // The compute units the option's vector estimator runs on.
  static coreml::MLComputeUnits vectorEstimatorUnits(Supertonic3VectorEstimator option,
                                                     coreml::MLComputeUnits storeUnits);

 private:
  Model loadModel(const std::string& relativePath, coreml::MLComputeUnits units) const;
  Model require(const Model& model) const;

  const std::optional<Path> directory_;
  const coreml::MLComputeUnits computeUnits_;
  const Supertonic3VectorEstimator veOption_;
  mutable std::mutex mutex_;
  std::optional<Path> repoDirectory_;
  Model textEncoderModel_, durationPredictorModel_, vocoderModel_, vectorEstimatorModel_;
  std::map<int, Model> bucketModels_;
  Supertonic3Config config_ = Supertonic3Config::defaults;
};

}  // namespace drovan
