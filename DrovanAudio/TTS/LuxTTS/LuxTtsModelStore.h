#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/LuxTTS/LuxTtsTokenizer.h"
#include "coreml/MLModelConfiguration.h"

namespace coreml {
class MLModel;
}

namespace drovan {

// The loaded Core ML models of one LuxTTS manager. loadIfNeeded() has the resource
// downloader ensure the build's files, then loads the text encoder, the flow decoder and the
// tokenizer; each vocoder is loaded the first time its bucket is asked for and kept until
// unload(). The encoder and decoder run on the Neural Engine set for the "ane" build and on
// the GPU set otherwise, vocoders always on the GPU set; an override applies to every model.
//
//   LuxTtsModelStore store(std::nullopt, "gpu", std::nullopt);
//   store.loadIfNeeded();
//   auto vocoder = store.vocoder(282);  // "vocoder/Vocoder282.mlmodelc"
//
// Errors are LuxTtsError: downloadFailed, modelFileNotFound (a relative path missing at
// load), corruptedModel (Core ML refuses a bundle), notInitialized (a getter before a load,
// a vocoder before any provisioning); the tokenizer's errors pass through. Only the text
// encoder gates loadIfNeeded(): after a load that failed later on, the missing pieces stay
// missing until unload(). Operations are serialized on the store's lock; loaded models are
// immutable and may be used by several threads at once.
class LuxTtsModelStore {
 public:
  using Path = std::filesystem::path;
  using Model = std::shared_ptr<const coreml::MLModel>;

  static constexpr const char* logCategory = "LuxTtsModelStore";

  LuxTtsModelStore(std::optional<Path> directory, std::string variant,
                   std::optional<coreml::MLComputeUnits> computeUnitsOverride);
  ~LuxTtsModelStore();
  LuxTtsModelStore(const LuxTtsModelStore&) = delete;
  LuxTtsModelStore& operator=(const LuxTtsModelStore&) = delete;

  void loadIfNeeded(const DownloadProgressHandler& progressHandler = {});
  Model textEncoder() const;
  Model fmDecoder() const;
  LuxTtsTokenizer tokenizer() const;
  // Bucket 282 loads the 282-frame vocoder, any other value the 555-frame one; the model is
  // kept under the requested value.
  Model vocoder(int bucket);
  // Drops every model and the tokenizer; the repository folder stays known.
  void unload();

  const std::string& variant() const noexcept { return variant_; }

 private:
  Model loadModel(const std::string& relativePath, coreml::MLComputeUnits units) const;

  const std::optional<Path> directory_;
  const std::string variant_;
  const std::optional<coreml::MLComputeUnits> computeUnitsOverride_;
  mutable std::mutex mutex_;
  std::optional<Path> repoDirectory_;
  Model textEncoderModel_;
  Model fmDecoderModel_;
  std::map<int, Model> vocoderModels_;
  std::optional<LuxTtsTokenizer> loadedTokenizer_;
};

}  // namespace drovan
