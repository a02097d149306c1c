#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// The loaded bundle of the windowed encoder-CTC recognizer: encoder, CTC head, vocabulary
// (word piece of each token id) and the mel front end's window and filterbank. Copies share
// the two loaded models.
//
// Folder layout, relative to the bundle folder: "coreml/lite_encoder_w48.mlmodelc",
// "coreml/lite_ctc_head_w48.mlmodelc" (either may be an uncompiled ".mlpackage" at the same
// path, compiled at load time without touching the folder), "assets/vocab.json" (array of
// strings), "assets/mel_window.bin" and "assets/mel_filterbank.bin" (raw little-endian
// float32 tables of 400 and 128 × 257 values).
struct NemotronTranscribeLiteModels {
  using path = std::filesystem::path;

  std::shared_ptr<coreml::MLModel> encoder;
  std::shared_ptr<coreml::MLModel> ctcHead;
  std::vector<std::string> vocabulary;
  std::vector<float> melWindow;
  std::vector<float> melFilterbank;

  NemotronTranscribeLiteModels(std::shared_ptr<coreml::MLModel> encoder,
                               std::shared_ptr<coreml::MLModel> ctcHead,
                               std::vector<std::string> vocabulary, std::vector<float> melWindow,
                               std::vector<float> melFilterbank)
      : encoder(std::move(encoder)),
        ctcHead(std::move(ctcHead)),
        vocabulary(std::move(vocabulary)),
        melWindow(std::move(melWindow)),
        melFilterbank(std::move(melFilterbank)) {}

  // Loads the bundle in `folder`. Refuses releases before 15 first, then fails on the first
  // missing model, malformed table or vocabulary with ASRError.processingFailed; read, JSON
  // syntax, compile and model-load errors pass unchanged.
  static NemotronTranscribeLiteModels load(const path& folder, coreml::MLComputeUnits computeUnits);
  // The bundle through the hub's load-with-recovery: missing or incomplete files are fetched
  // before the first load, and a failed load of cached files fetches them once more.
  // `modelsDirectory` defaults to the toolkit's models directory.
  static NemotronTranscribeLiteModels downloadAndLoad(
      coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler = {},
      const std::optional<path>& modelsDirectory = std::nullopt);

  // "nemotron-3.5-transcribe-lite" inside the models directory; nothing is created.
  static path bundleFolder(const std::optional<path>& modelsDirectory = std::nullopt);
  // Throws ASRError.unsupportedPlatform before release 15.
  static void requireSupportedPlatform();

  // Whole-file readers, exposed for their own checks.
  static std::vector<std::string> readVocabulary(const path& file);
  static std::vector<float> readFloatTable(const path& file);
};

}  // namespace drovan
