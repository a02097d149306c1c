#pragma once

#include <filesystem>
#include <memory>
#include <tuple>

#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/Chatterbox/ChatterboxTables.h"
#include "TTS/Chatterbox/ChatterboxTokenizer.h"
#include "coreml/MLModel.h"

namespace drovan {

// The loaded model set of the multilingual Chatterbox synthesizer: the T3 prefill and
// stateful decode models, the flow model and the HiFT vocoder, the grapheme tokenizer, the
// embedding tables and the default voice. An immutable value of shared handles: copies are
// cheap, and the models are released with the last copy.
//
// Layout on disk: <base>/chatterbox-multilingual/ with the four bundles and
// "tables/tables.safetensors", "tables/voice-default.safetensors",
// "tokenizer/grapheme_mtl_merged_expanded_v1.json". The base folder defaults to
// <synthesis cache>/Models.
struct ChatterboxModels {
  std::shared_ptr<coreml::MLModel> prefill;
  std::shared_ptr<coreml::MLModel> decode;
  std::shared_ptr<coreml::MLModel> flow;
  std::shared_ptr<coreml::MLModel> vocoder;
  std::shared_ptr<const ChatterboxTokenizer> tokenizer;
  std::shared_ptr<const ChatterboxTables> tables;
  std::shared_ptr<const ChatterboxTables::Voice> voice;
  std::filesystem::path repoDir;

  struct AuxAssets {
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
  };

  // Finds the set under `directory` (the default base folder when empty), downloads what is
  // missing from the hub (the four bundles through the hub client, then each missing
  // auxiliary file by one plain GET), loads the bundles on CPU and GPU and the auxiliary
  // files with their checks. Auxiliary files that fail to load are removed and fetched again
  // once, except offline (the error is thrown, the files stay) and on cancellation. The
  // progress handler only reaches the hub download. Errors pass through unchanged: the hub's
  // (DownloadError, AssetDownloader::Error, ModelRegistry::Error), the file system's, Core
  // ML's and ChatterboxError::malformedAsset.
  static ChatterboxModels load(const std::filesystem::path& directory = {},
                               const DownloadProgressHandler& progressHandler = {});
  // <synthesis cache>/Models, created when missing.
  static std::filesystem::path defaultCacheDirectory();
  // Tokenizer, tables and voice from `repoDir`, checked against each other.
  static AuxAssets loadAuxAssets(const std::filesystem::path& repoDir);
  // Fetches each auxiliary file missing from `repoDir`.
  static void fetchAuxFiles(const std::filesystem::path& repoDir);
};

}  // namespace drovan
