/*
 * Holds the four Core ML models and the vocabulary as one value, with static functions to find,
 * fetch and load them. Two kinds of folder pass through the interface: the download functions and
 * bundleFolder take the models root, while load and modelsExist take the bundle's own folder,
 * which download and bundleFolder return. Precision picks the encoder and decoder files, so a
 * presence check holds only for the precision it was given.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "ASR/Paraformer/ParaformerConfig.h"
#include "ASR/Tokenization/SortedVocabulary.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"

namespace drovan {

// A loaded Paraformer bundle: four models and the token texts.
struct ParaformerModels {
  using path = std::filesystem::path;

  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> encoder;
  std::shared_ptr<coreml::MLModel> cifAlphas;
  std::shared_ptr<coreml::MLModel> decoder;
  SortedVocabulary vocabulary;

  // Takes ownership by moving; inside each initializer's parentheses the name means the parameter,
  // not the member it hides.
  ParaformerModels(std::shared_ptr<coreml::MLModel> preprocessor,
                   std::shared_ptr<coreml::MLModel> encoder,
                   std::shared_ptr<coreml::MLModel> cifAlphas,
                   std::shared_ptr<coreml::MLModel> decoder, SortedVocabulary vocabulary)
      : preprocessor(std::move(preprocessor)),
        encoder(std::move(encoder)),
        cifAlphas(std::move(cifAlphas)),
        decoder(std::move(decoder)),
        vocabulary(std::move(vocabulary)) {}

  // `modelsFolder` is the folder the bundle's own folder lives in
  // (ModelLocations::modelsRootOrTemporary() when absent).
  static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                          const DownloadProgressHandler& progressHandler,
                                          const std::optional<path>& modelsFolder = std::nullopt);
  static ParaformerModels load(const path& folder, ParaformerPrecision precision);
  static path download(ParaformerPrecision precision, bool force,
                       const DownloadProgressHandler& progressHandler,
                       const std::optional<path>& modelsFolder = std::nullopt);
  static bool modelsExist(const path& folder, ParaformerPrecision precision);

  static std::set<std::string> requiredFiles(ParaformerPrecision precision);
  static path bundleFolder(const std::optional<path>& modelsFolder = std::nullopt);
};

}  // namespace drovan
