#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ASR/LFM3/LFM3AudioBackend.h"
#include "ASR/LFM3/LFM3AudioComputeUnits.h"
#include "ASR/LFM3/LFM3AudioEmbeddingTable.h"
#include "ASR/LFM3/LFM3AudioPackConfig.h"
#include "ASR/LFM3/LFM3AudioStageModel.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

struct LFM3AudioSpeechModels;

// A loaded LFM3 pack ("lfm3-audio-2b", with "lfm3-audio-2b-coreai" beside it for the Core AI
// backend): configuration, token embeddings, the tokenizer's location, the language model
// (Core ML stage functions and head, or a Core AI bundle), the encoder functions 12, 96 and
// 375 and, when asked for, the speech models. An immutable value; copies share the models
// and the mapped table.
struct LFM3AudioModels {
  struct CoreMLLanguageModel {
    // Keyed "<stage index>:<function name>"; variants used rarely load on first use.
    std::map<std::string, LFM3AudioStageModel> stages;
    std::shared_ptr<coreml::MLModel> head;
  };
  struct CoreAILanguageModel {
    std::filesystem::path bundle;
  };
  using LanguageModel = std::variant<CoreMLLanguageModel, CoreAILanguageModel>;

  static constexpr std::int64_t freeDiskThreshold = 30000000000;
  static constexpr const char* coreAIRequired =
      "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML";

  LFM3AudioBackend backend = LFM3AudioBackend::coreML;
  bool includesSpeech = false;
  LFM3AudioPackConfig config;
  LFM3AudioEmbeddingTable embedding;
  std::filesystem::path tokenizerURL;
  LanguageModel languageModel;
  std::map<int, std::shared_ptr<coreml::MLModel>> encoder;
  std::shared_ptr<const LFM3AudioSpeechModels> speech;

  // Reads and checks a pack folder. The Core AI backend without Core AI is refused before
  // anything is read; without `coreAIDirectory` its bundles are looked for in the sibling
  // folder "lfm3-audio-2b-coreai". Throws LFM3AudioError and the failures of the readers and
  // of Core ML unchanged; nothing of a failed load remains.
  static LFM3AudioModels load(const std::filesystem::path& from, LFM3AudioBackend backend,
                              const std::optional<std::filesystem::path>& coreAIDirectory,
                              bool includeSpeech, const LFM3AudioComputeUnits& computeUnits);
  // Obtains the pack through the model hub under `modelsRoot` (defaultModelsRoot() when
  // absent) and loads it. A load that fails with less than 30 GB free becomes lowDiskSpace,
  // which makes the hub keep the downloaded files.
  static LFM3AudioModels downloadAndLoad(
      LFM3AudioBackend backend, bool includeSpeech, const LFM3AudioComputeUnits& computeUnits,
      const DownloadProgressHandler& progressHandler = {},
      const std::optional<std::filesystem::path>& modelsRoot = std::nullopt);
  // Asks Core AI to drop its cached specializations of the pack's bundles (never the bundles);
  // nothing without Core AI.
  static void clearCoreAICache(
      const std::optional<std::filesystem::path>& coreAIDirectory,
      const std::optional<std::filesystem::path>& modelsRoot = std::nullopt);

  // Loads "coreml/<name>.mlmodelc" of the pack folder, or else compiles
  // "coreml/<name>.mlpackage" to a temporary place (never kept) and loads that, selecting
  // `functionName` of a multi-function model. Neither present: modelNotFound
  // "coreml/<name>.mlmodelc"; compiler and loader failures pass through unchanged.
  static std::shared_ptr<coreml::MLModel> loadModel(const std::string& name,
                                                    const std::filesystem::path& folder,
                                                    const std::optional<std::string>& functionName,
                                                    coreml::MLComputeUnits computeUnits);

  // The toolkit's models root: Application Support/DrovanAudio/Models.
  static std::filesystem::path defaultModelsRoot();
  // Free bytes on the volume of the user's caches folder; nothing when unknown.
  static std::optional<std::int64_t> availableDiskCapacity();
  // Replaces the free-space query (tests); an empty function restores the system's.
  static void setDiskCapacityQuery(std::function<std::optional<std::int64_t>()> query);
};

}  // namespace drovan
