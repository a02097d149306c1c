#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coreml/MLModelConfiguration.h"

namespace coreml {
class MLModel;
}

namespace drovan {

// The loaded Core ML bundles of one StyleTTS2 manager. loadIfNeeded() has the resource
// downloader ensure the eight default bundles and loads them, each on its fixed compute units
// (text encoder, duration predictor, F0/noise source and upsampling decoder on the CPU; BERT
// and the sampler on all units; the reference encoder on CPU and GPU; the pre-decoder on CPU
// and Neural Engine). A store asked for cpuOnly keeps every bundle on the CPU; any other
// request only selects the fixed units. BERT and the sampler take at most 57 tokens; longer
// utterances use the 64, 128 or 256 bucket, fetched and loaded on first use.
//
//   StyleTTS2ModelStore store(std::nullopt, coreml::MLComputeUnits::all);
//   store.loadIfNeeded();
//   auto bert = store.bertModel(100);  // the 128 bucket
//
// Errors are StyleTTS2Error: modelFileNotFound (the bundle's file name), corruptedModel,
// notInitialized (a getter before loading; a bucket before any load), noBucketAvailable
// (more than 256 tokens); the downloader's errors pass unchanged. Operations are serialized
// on the store's lock, except downloads, which run without it so that calls for what is
// loaded go on meanwhile; loaded models are immutable and may be used by several threads.
class StyleTTS2ModelStore {
 public:
  using Path = std::filesystem::path;
  using Model = std::shared_ptr<const coreml::MLModel>;

  static constexpr const char* logCategory = "StyleTTS2ModelStore";

  StyleTTS2ModelStore(std::optional<Path> directory, coreml::MLComputeUnits computeUnits);
  ~StyleTTS2ModelStore();
  StyleTTS2ModelStore(const StyleTTS2ModelStore&) = delete;
  StyleTTS2ModelStore& operator=(const StyleTTS2ModelStore&) = delete;

  // Returns at once when the text encoder (the first bundle) is loaded.
  void loadIfNeeded();
  Model textEncoder() const;
  Model bert() const;
  Model refEncoder() const;
  Model fusedDiffusionSampler() const;
  Model durationPredictor() const;
  Model fusedF0nHarSource() const;
  Model decoderPre() const;
  Model decoderUpsample() const;
  // The default model for up to 57 tokens (any count at or below it), else the bucket's.
  Model bertModel(std::int64_t tokenCount);
  Model samplerModel(std::int64_t tokenCount);
  // The smallest bucket holding `tokenCount` (64 for every count up to 64).
  static int resolveBucket(std::int64_t tokenCount);
  Path repoDir() const;
  // Releases every model; the engine folder stays known.
  void unload();

  coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }
  // The compute units a bundle is loaded with for a store asked for `requested`.
  static coreml::MLComputeUnits unitsFor(const std::string& bundle,
                                         coreml::MLComputeUnits requested);

 private:
  enum class Stage { bert, sampler };
  Model bucketed(Stage stage, std::int64_t tokenCount);
  Model loadBundle(const Path& folder, const std::string& name) const;
  Model require(const Model& model) const;

  const std::optional<Path> directory_;
  const coreml::MLComputeUnits computeUnits_;
  mutable std::mutex mutex_;
  std::optional<Path> repoDirectory_;
  Model textEncoder_, bert_, refEncoder_, sampler_, durationPredictor_, f0nHarSource_, decoderPre_,
      decoderUpsample_;
  std::map<int, Model> bucketBert_;
  std::map<int, Model> bucketSampler_;
};

}  // namespace drovan
