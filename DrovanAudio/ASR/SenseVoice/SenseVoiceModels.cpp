#include "ASR/SenseVoice/SenseVoiceModels.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

#include "ASR/Types/ASRError.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"

namespace drovan {
namespace {

const std::string kPreprocessor = "SenseVoicePreprocessor";
const std::string kVocabularyFile = "vocab.json";
const std::string kParseFailure = "Failed to parse vocab.json (expected array or dict)";

const AppLogger& logger() {
  static const AppLogger log("SenseVoiceModels");
  return log;
}

coreml::MLComputeUnits encoderComputeUnits(SenseVoiceEncoderPrecision precision) {
  return precision == SenseVoiceEncoderPrecision::fp32 ? coreml::MLComputeUnits::all
                                                       : coreml::MLComputeUnits::cpuAndNeuralEngine;
}

// Decimal with an optional sign; nothing for anything else (including out-of-range ids).
std::optional<int> tokenId(const std::string& key) {
  std::string_view digits = key;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::set<std::string> SenseVoiceModels::requiredFiles(SenseVoiceEncoderPrecision precision) {
  return {kPreprocessor + ".mlmodelc", encoderBaseName(precision) + ".mlmodelc", kVocabularyFile};
}

std::string SenseVoiceModels::encoderBaseName(SenseVoiceEncoderPrecision precision) {
  switch (precision) {
    case SenseVoiceEncoderPrecision::int8:
      return "SenseVoiceSmall_int8";
    case SenseVoiceEncoderPrecision::fp32:
      return "SenseVoiceSmall_fp32";
    case SenseVoiceEncoderPrecision::fp16:
      break;
  }
  return "SenseVoiceSmall";
}

SenseVoiceModels::path SenseVoiceModels::bundleFolder(const std::optional<path>& modelsFolder) {
  return modelsFolder.value_or(ModelLocations::modelsRootOrTemporary()) /
         Repo(Repo::senseVoiceSmall).folderName();
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler,
                                                   const std::optional<path>& modelsFolder) {
  // The hub works in the models folder and keeps the bundle in its own sub-folder, the
  // one the load reads.
  const path base = modelsFolder.value_or(ModelLocations::modelsRootOrTemporary());
  const path folder = bundleFolder(base);
  return ModelHub::loadWithRecovery<SenseVoiceModels>(
      Repo::senseVoiceSmall, base, requiredFiles(precision), std::string(rawValue(precision)),
      DownloadConfig::defaultConfig(), progressHandler,
      [folder, precision] { return load(folder, precision); });
}

SenseVoiceModels SenseVoiceModels::load(const path& folder, SenseVoiceEncoderPrecision precision) {
  const auto notFound = [](const std::string& name) {
    return ASRError::processingFailed("SenseVoice model not found: " + name);
  };
  auto preprocessor = ModelLoading::loadCompiledOrPackage(
      folder, kPreprocessor, ModelLoading::configuration(coreml::MLComputeUnits::cpuOnly),
      notFound);
  auto encoder = ModelLoading::loadCompiledOrPackage(
      folder, encoderBaseName(precision),
      ModelLoading::configuration(encoderComputeUnits(precision)), notFound);
  SortedVocabulary vocabulary = loadVocabulary(folder);
  logger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                ", vocab: " + std::to_string(vocabulary.size()) + ")");
  return SenseVoiceModels(std::move(preprocessor), std::move(encoder), std::move(vocabulary));
}

SenseVoiceModels::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                                  const DownloadProgressHandler& progressHandler,
                                                  const std::optional<path>& modelsFolder) {
  const path base = modelsFolder.value_or(ModelLocations::modelsRootOrTemporary());
  const path folder = bundleFolder(base);
  if (force) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  } else if (ModelHub::missingModels(requiredFiles(precision), folder).empty()) {
    logger().info("SenseVoice models already present at: " + folder.string());
    return folder;
  }
  logger().info("Downloading SenseVoice models from HuggingFace...");
  ModelHub::download(Repo::senseVoiceSmall, base, std::string(rawValue(precision)), {},
                     DownloadConfig::defaultConfig(), progressHandler);
  logger().info("Successfully downloaded SenseVoice models");
  return folder;
}

bool SenseVoiceModels::modelsExist(const path& folder, SenseVoiceEncoderPrecision precision) {
  return ModelHub::missingModels(requiredFiles(precision), folder).empty();
}

SortedVocabulary SenseVoiceModels::loadVocabulary(const path& folder) {
  return parseVocabulary(foundation::FileManager::readFile(folder / kVocabularyFile));
}

SortedVocabulary SenseVoiceModels::parseVocabulary(const std::string& text) {
  nlohmann::json json;
  try {
    json = foundation::JsonReader().read(text);
  } catch (const foundation::JsonError&) {
    throw ASRError::processingFailed(kParseFailure);
  }
  SortedVocabulary vocabulary;
  if (json.is_array()) {
    int id = 0;
    for (const auto& piece : json) {
      if (!piece.is_string()) throw ASRError::processingFailed(kParseFailure);
      vocabulary.emplace(id++, piece.get<std::string>());
    }
    return vocabulary;
  }
  if (json.is_object()) {
    for (const auto& [key, piece] : json.items()) {
      if (!piece.is_string()) throw ASRError::processingFailed(kParseFailure);
      if (auto id = tokenId(key)) vocabulary[*id] = piece.get<std::string>();
    }
    return vocabulary;
  }
  throw ASRError::processingFailed(kParseFailure);
}

}  // namespace drovan
