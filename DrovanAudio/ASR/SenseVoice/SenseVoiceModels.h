#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ASR/SenseVoice/SenseVoiceConfig.h"
#include "ASR/Tokenization/SortedVocabulary.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// A loaded SenseVoice bundle: preprocessor, encoder with its CTC head, and the token texts.
struct SenseVoiceModels {
  using path = std::filesystem::path;

  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> encoder;
  SortedVocabulary vocabulary;

  SenseVoiceModels(std::shared_ptr<coreml::MLModel> preprocessor,
                   std::shared_ptr<coreml::MLModel> encoder, SortedVocabulary vocabulary)
      : preprocessor(std::move(preprocessor)),
        encoder(std::move(encoder)),
        vocabulary(std::move(vocabulary)) {}

  // Downloads the bundle when files are missing, then loads it (recovering once from a
  // failed load by fetching it again). `modelsFolder` is the folder the bundle's own folder
  // lives in; ModelLocations::modelsRootOrTemporary() when absent.
  static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                          const DownloadProgressHandler& progressHandler,
                                          const std::optional<path>& modelsFolder = std::nullopt);
  // Loads from `folder` without any download.
  static SenseVoiceModels load(const path& folder, SenseVoiceEncoderPrecision precision);
  // Makes sure the bundle is present (removing it first when `force`); returns its folder.
  static path download(SenseVoiceEncoderPrecision precision, bool force,
                       const DownloadProgressHandler& progressHandler,
                       const std::optional<path>& modelsFolder = std::nullopt);
  static bool modelsExist(const path& folder, SenseVoiceEncoderPrecision precision);

  static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);
  static std::string encoderBaseName(SenseVoiceEncoderPrecision precision);
  // The bundle's folder inside `modelsFolder` (ModelLocations::modelsRootOrTemporary() when
  // absent).
  static path bundleFolder(const std::optional<path>& modelsFolder = std::nullopt);

  // "vocab.json": an array of strings, or an object of integer keys to strings
  // (SortedVocabularyFile, which Paraformer reads too).
  static SortedVocabulary loadVocabulary(const path& folder);
  static SortedVocabulary parseVocabulary(const std::string& json);
};

}  // namespace drovan
