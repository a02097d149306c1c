#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "ASR/Parakeet/ParakeetLanguageModelConfig.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// A loaded Parakeet language-model bundle described at run time, and the operations that
// find, download and load one. ParakeetLanguageModels<Config> is its typed face.
//
// Every file is read, written, tested and deleted in the bundle's own folder: the parent of
// the folder a caller passes joined with the repository's folder name, which is where the hub
// puts the models. A caller that names another folder (a models root, say) can never have it
// emptied by a forced download.
struct ParakeetLanguageModelBundle {
  using path = std::filesystem::path;

  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> encoder;
  std::shared_ptr<coreml::MLModel> decoder;
  std::shared_ptr<coreml::MLModel> joint;  // null when the model has no separate joint
  std::shared_ptr<coreml::MLModelConfiguration> configuration;
  std::unordered_map<int, std::string> vocabulary;
  int blankId = 0;

  static path bundleFolder(const ParakeetLanguageModelDescriptor& d, const path& folder);
  static path defaultCacheDirectory(const ParakeetLanguageModelDescriptor& d);
  static std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();

  static ParakeetLanguageModelBundle load(
      const ParakeetLanguageModelDescriptor& d, const path& folder, bool useInt8Encoder = true,
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      const DownloadProgressHandler& progressHandler = {});
  // Returns the bundle's folder, filled; `force` deletes only that folder first.
  static path download(const ParakeetLanguageModelDescriptor& d, const std::optional<path>& folder,
                       bool useInt8Encoder = true, bool downloadBothEncoders = false,
                       bool force = false, const DownloadProgressHandler& progressHandler = {});
  static ParakeetLanguageModelBundle downloadAndLoad(
      const ParakeetLanguageModelDescriptor& d, const std::optional<path>& folder = {},
      bool useInt8Encoder = true,
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      const DownloadProgressHandler& progressHandler = {});
  static bool modelsExist(const ParakeetLanguageModelDescriptor& d, const path& folder);

  // Reads the vocabulary file of the bundle's folder: a JSON array of strings, or an object of
  // strings keyed by decimal token ids.
  static std::unordered_map<int, std::string> loadVocabulary(
      const ParakeetLanguageModelDescriptor& d, const path& folder);
};

}  // namespace drovan
