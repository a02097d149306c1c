#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ASR/Canary/CanaryConfig.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// The loaded Canary model set: preprocessor (samples to mel features), encoder, decoder
// (token ids and encoder states to hidden states), projection (one hidden state to
// vocabulary logits) and the vocabulary. Copies share the loaded models.
//
// One folder per machine holds every precision's files side by side; the preprocessor,
// projection and vocabulary are shared. Loading never downloads and never deletes: Core ML,
// tokenizer and download errors reach the caller unchanged; a model with neither a compiled
// folder nor a package is ASRError.processingFailed("Canary model not found: <base name>").
struct CanaryModels {
  using path = std::filesystem::path;

  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> encoder;
  std::shared_ptr<coreml::MLModel> decoder;
  std::shared_ptr<coreml::MLModel> projection;
  std::shared_ptr<const Tokenizer> tokenizer;

  CanaryModels(std::shared_ptr<coreml::MLModel> preprocessor,
               std::shared_ptr<coreml::MLModel> encoder, std::shared_ptr<coreml::MLModel> decoder,
               std::shared_ptr<coreml::MLModel> projection,
               std::shared_ptr<const Tokenizer> tokenizer)
      : preprocessor(std::move(preprocessor)),
        encoder(std::move(encoder)),
        decoder(std::move(decoder)),
        projection(std::move(projection)),
        tokenizer(std::move(tokenizer)) {}

  // download(precision, false, …) then load() of its folder; no retry.
  static CanaryModels downloadAndLoad(CanaryPrecision precision,
                                      const DownloadProgressHandler& progressHandler = {},
                                      const std::optional<path>& modelsFolder = std::nullopt);
  // Makes sure the precision's files are in the model folder (removing the folder first when
  // `force`) and returns the folder. `modelsFolder` is the folder the model folder lives in:
  // the toolkit's models directory when absent.
  static path download(CanaryPrecision precision, bool force,
                       const DownloadProgressHandler& progressHandler = {},
                       const std::optional<path>& modelsFolder = std::nullopt);
  static CanaryModels load(const path& folder, CanaryPrecision precision);
  // True when every compiled model and "vocab.json" of the precision is in `folder`.
  static bool modelsExist(const path& folder, CanaryPrecision precision);

  // "canary-1b-v2" inside `modelsFolder` (the toolkit's models directory when absent).
  static path modelFolder(const std::optional<path>& modelsFolder = std::nullopt);
  static std::string encoderBaseName(CanaryPrecision precision);
  static std::string decoderBaseName(CanaryPrecision precision);
  // Units of the encoder and decoder: the CPU alone for int8, else CPU and Neural Engine.
  static coreml::MLComputeUnits encoderDecoderComputeUnits(CanaryPrecision precision);
};

}  // namespace drovan
