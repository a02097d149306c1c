#pragma once

#include <filesystem>
#include <memory>

#include "Shared/Catalogue/ChatterboxNanoOutputCapacity.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "TTS/Chatterbox/ChatterboxNanoTokenizer.h"
#include "TTS/Chatterbox/ChatterboxTables.h"
#include "coreml/MLModel.h"

namespace drovan {

// The loaded model set of the Chatterbox Nano synthesizer: the T3 prefill and stateful decode
// models, the flow model and HiFT vocoder of one output capacity, the BPE tokenizer, the
// embedding tables and the default voice. An immutable value of shared handles.
//
// Layout on disk: <base>/chatterbox-nano/ with the bundles of either capacity (or both) and
// "tables/tables.safetensors", "tables/voice-default.safetensors", "tokenizer/vocab.json",
// "tokenizer/merges.txt", "tokenizer/added_tokens.json". The base folder defaults to
// <synthesis cache>/Models.
struct ChatterboxNanoModels {
  std::shared_ptr<coreml::MLModel> prefill;
  std::shared_ptr<coreml::MLModel> decode;
  std::shared_ptr<coreml::MLModel> flow;
  std::shared_ptr<coreml::MLModel> vocoder;
  ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
  std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
  std::shared_ptr<const ChatterboxTables::Nano> tables;
  std::shared_ptr<const ChatterboxTables::Voice> voice;
  std::filesystem::path repoDir;

  struct AuxAssets {
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Nano> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
  };

  // Finds the set of `capacity` under `directory` (the default base folder when empty);
  // when any of its four bundles or five auxiliary files is missing, downloads the bundles
  // through the hub client (variant "extended" for the extended capacity) and then each
  // missing auxiliary file. Loads the bundles on CPU and GPU and the auxiliary files with
  // their checks; auxiliary files that fail to load are removed and fetched again once,
  // except offline (the error is thrown, the files stay) and on cancellation. Errors pass
  // through unchanged.
  static ChatterboxNanoModels load(const std::filesystem::path& directory,
                                   ChatterboxNanoOutputCapacity capacity,
                                   const DownloadProgressHandler& progressHandler = {});
  // <synthesis cache>/Models, created when missing.
  static std::filesystem::path defaultDirectory();
  // Tokenizer, tables and voice from `repoDir`, checked against each other.
  static AuxAssets loadAuxAssets(const std::filesystem::path& repoDir);
  // Fetches each auxiliary file missing from `repoDir`.
  static void fetchAuxAssets(const std::filesystem::path& repoDir);
};

}  // namespace drovan
