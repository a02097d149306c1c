#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "TTS/Brennic/BrennicConstants.h"
#include "coreml/MLModelConfiguration.h"

namespace coreml {
class MLModel;
}

namespace drovan {

// The loaded Core ML models of one Brennic manager. loadIfNeeded() has the resource
// downloader ensure the variant's nine model folders and loads the encoder; each frame-bucket
// synthesizer is loaded the first time a chunk needs it and kept until unload(). Every model
// runs on the store's compute units.
//
//   BrennicModelStore store(BrennicVariant::nano, std::nullopt, coreml::MLComputeUnits::all);
//   store.loadIfNeeded();
//   auto [model, bucket] = store.synthesizer(300);  // "synthesizer_f384.mlmodelc", 384
//
// Errors are BrennicError: downloadFailed, modelFileNotFound (a folder missing at load),
// corruptedModel (Core ML refuses a folder), notInitialized (encoder() before a load, a
// bucket before any load), durationOverflow (more than 2048 frames). Operations are
// serialized on the store's lock, so a bucket model is loaded at most once; loaded models
// are immutable and may be used by several threads at once.
class BrennicModelStore {
 public:
  using Path = std::filesystem::path;
  using Model = std::shared_ptr<const coreml::MLModel>;

  static constexpr const char* logCategory = "BrennicModelStore";

  struct Bucketed {
    Model model;
    int bucket = 0;
  };

  BrennicModelStore(BrennicVariant variant, std::optional<Path> directory,
                    coreml::MLComputeUnits computeUnits);
  ~BrennicModelStore();
  BrennicModelStore(const BrennicModelStore&) = delete;
  BrennicModelStore& operator=(const BrennicModelStore&) = delete;

  void loadIfNeeded();
  Model encoder() const;
  // The synthesizer of the smallest bucket holding `frames`, loaded on first use.
  Bucketed synthesizer(long long frames);
  // Releases every model; the variant's folder stays known.
  void unload();

  BrennicVariant variant() const noexcept { return variant_; }
  coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }
  // The buckets loaded so far (for tests and diagnostics).
  std::vector<int> loadedBuckets() const;

  // The smallest of 256, 384, 512, 640, 768, 896, 1024 and 2048 not below `frames`;
  // durationOverflow above 2048.
  static int bucketFor(long long frames);

 private:
  Model loadModel(const std::string& name) const;

  const BrennicVariant variant_;
  const std::optional<Path> directory_;
  const coreml::MLComputeUnits computeUnits_;
  mutable std::mutex mutex_;
  Model encoderModel_;
  std::map<int, Model> bucketModels_;
  std::optional<Path> repoDirectory_;
};

}  // namespace drovan
