#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ASR/CustomVocabulary/CtcModelVariant.h"
#include "ASR/CustomVocabulary/CtcVocabulary.h"
#include "Shared/ModelHub/DownloadProgress.h"

namespace coreml {
class MLModel;
class MLModelConfiguration;
}  // namespace coreml

namespace drovan {

// The CTC bundle vocabulary boosting listens with: a mel-spectrogram front end (CPU only), an
// encoder with a CTC head (CPU and Neural Engine) and the token vocabulary ("vocab.json").
// The bundle folder also holds "tokenizer.json" (read by CtcTokenizer).
//
// Loaders throw AsrModelsError (modelNotFound, loadingFailed), the Core ML runtime's errors,
// foundation::JsonError for a malformed "vocab.json" and the hub's errors after its own
// recovery; nothing partial is returned. The vocabulary always comes from the folder the
// models were loaded from, so the blank id (the vocabulary's size) belongs to those models.
struct CtcModels {
  using path = std::filesystem::path;

  std::shared_ptr<coreml::MLModel> melSpectrogram;
  std::shared_ptr<coreml::MLModel> encoder;
  std::shared_ptr<coreml::MLModelConfiguration> configuration;
  CtcVocabulary vocabulary;
  CtcModelVariant variant = CtcModelVariant::ctc110m;
  std::optional<path> directory;

  // Application Support/DrovanAudio/Models/<variant's folder>; nothing is created.
  static path defaultCacheDirectory(CtcModelVariant variant);
  // CPU and Neural Engine (the encoder's), and CPU only (the front end's).
  static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();
  static std::shared_ptr<coreml::MLModelConfiguration> melSpectrogramConfiguration();

  // Both compiled models and "vocab.json" are in `folder`.
  static bool modelsExist(const path& folder);
  // From `folder` alone, without the hub; a model that fails to load is compiled once.
  static CtcModels loadDirect(const path& folder, CtcModelVariant variant);
  // Through the hub, in two stages (front end, then encoder), downloading into the folder
  // above `folder` as needed and recovering once from a damaged cache. `directory` of the
  // result is where the hub keeps the variant (the folder above `folder` plus the variant's
  // folder name), and the vocabulary is read from there too.
  static CtcModels load(const path& folder, CtcModelVariant variant,
                        const DownloadProgressHandler& progressHandler = {});
  // load() on `folder`, or on defaultCacheDirectory() when none is given.
  static CtcModels downloadAndLoad(const std::optional<path>& folder, CtcModelVariant variant,
                                   const DownloadProgressHandler& progressHandler = {});
  // Makes sure the bundle is on disk (removing `folder` first with `force`); returns it.
  static path download(const std::optional<path>& folder, CtcModelVariant variant, bool force,
                       const DownloadProgressHandler& progressHandler = {});

  // "vocab.json" of `folder`: decimal ids to pieces; a top level that is not an object of
  // strings gives an empty vocabulary.
  static CtcVocabulary loadVocabulary(const path& folder);
};

}  // namespace drovan
