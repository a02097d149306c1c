#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "TTS/Orvessa/OrvessaConstants.h"
#include "TTS/Text/KokoroAneVocab.h"
#include "coreml/MLModelConfiguration.h"

namespace coreml {
class MLModel;
}

namespace drovan {

// The two loaded Orvessa models and the phoneme vocabulary of one version and precision.
// loadIfNeeded() refuses compute units other than cpuOnly and cpuAndNeuralEngine before
// touching anything, fetches the model folder from the hub unless "OrvessaText.mlmodelc",
// "OrvessaAcoustic.mlmodelc" and "vocab.json" are all in place, then loads the models and
// the vocabulary.
//
//   OrvessaModelStore store(OrvessaVersion::v12, OrvessaVariant::int8, std::nullopt,
//                           coreml::MLComputeUnits::cpuOnly);
//   store.loadIfNeeded();  // <root>/orvessa-8m-coreml/v1.2/int8
//   auto [text, acoustic] = store.models();
//
// Errors are OrvessaError: unsupportedComputeUnits ("cpuAndGPU", "all" or "unknown"),
// downloadFailed, modelFileNotFound (a bundle missing, or "vocab.json: <reason>"),
// corruptedModel, notInitialized (models() or vocabulary() before a load); a cache root
// that cannot be created throws its file-system error. A failed load may leave the text
// model in place; the next loadIfNeeded() loads everything again. Calls are serialized on
// the store's lock; loaded models may be used by several threads at once.
class OrvessaModelStore {
 public:
  using Path = std::filesystem::path;
  using Model = std::shared_ptr<const coreml::MLModel>;

  static constexpr const char* logCategory = "OrvessaModelStore";

  OrvessaModelStore(OrvessaVersion version, OrvessaVariant variant, std::optional<Path> directory,
                    coreml::MLComputeUnits computeUnits);
  ~OrvessaModelStore();
  OrvessaModelStore(const OrvessaModelStore&) = delete;
  OrvessaModelStore& operator=(const OrvessaModelStore&) = delete;

  void loadIfNeeded();
  // (text, acoustic).
  std::pair<Model, Model> models() const;
  KokoroAneVocab vocabulary() const;
  void unload();
  bool hasModels() const;

  OrvessaVersion version() const noexcept { return version_; }
  OrvessaVariant variant() const noexcept { return variant_; }
  const std::optional<Path>& directory() const noexcept { return directory_; }
  coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }
  // The model folder of a models root: root / the catalogue entry's local folder.
  Path modelFolder(const Path& root) const;

 private:
  Path ensureModelFolder() const;
  Model loadModel(const Path& folder, const std::string& name) const;

  const OrvessaVersion version_;
  const OrvessaVariant variant_;
  const std::optional<Path> directory_;
  const coreml::MLComputeUnits computeUnits_;
  mutable std::mutex mutex_;
  Model textModel_;
  Model acousticModel_;
  std::optional<KokoroAneVocab> vocab_;
};

}  // namespace drovan
