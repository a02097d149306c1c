/*
 * Finds, downloads and loads the models and vocabulary of a Parakeet language model, with file
 * names, repository and blank id all taken from a descriptor. Every path goes through
 * bundleFolder, so a download and a later load agree on the same folder. download fetches only
 * when files are missing or a fresh copy is forced, and returns the folder that load accepts;
 * downloadAndLoad chains the two. load gathers the models first and the vocabulary last, and a
 * missing required part ends it with an AsrModelsError instead of a partly filled bundle.
 */
#include "ASR/Parakeet/ParakeetLanguageModelBundle.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "ASR/Parakeet/AsrModelsError.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"

namespace drovan {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Descriptor = ParakeetLanguageModelDescriptor;

namespace {

// Reads a whole key as a decimal id with an optional sign: "+7" gives 7 and "-3" gives -3, while
// "", "+" and "7a" give nothing. The sign is handled by hand because std::from_chars does not
// accept a plus.
std::optional<int> parseTokenId(const std::string& key) {
  if (key.empty()) return std::nullopt;
  const std::size_t start = (key[0] == '+' || key[0] == '-') ? 1 : 0;
  if (start == key.size()) return std::nullopt;
  for (std::size_t i = start; i < key.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(key[i]))) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(key.data() + start, key.data() + key.size(), value);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  if (key[0] == '-') value = -value;
  // Checked in the wider type after the sign is applied, so the smallest 32-bit value is still
  // accepted.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

const char* const kVocabularyFormatFailure =
    "Failed to parse vocab.json - expected array or dictionary format";

// A JSON read error is reported with the same message as a document of the wrong shape, so callers
// meet one kind of failure.
nlohmann::json readVocabularyJson(const fs::path& file) {
  try {
    return foundation::JsonReader().readFile(file);
  } catch (const foundation::JsonError&) {
    throw AsrModelsError::loadingFailed(kVocabularyFormatFailure);
  }
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// Replaces the last component of the given folder with the repository's folder name, so the
// argument is a sibling or the bundle folder itself: with the name "p", both "/m/x" and "/m/p"
// give "/m/p". This lets an already resolved folder be passed in again.
ParakeetLanguageModelBundle::path ParakeetLanguageModelBundle::bundleFolder(const Descriptor& d,
                                                                            const path& folder) {
  // A trailing separator leaves an empty file name; without this step parent_path would only strip
  // the separator, and the name would be appended one level too deep.
  const path clean = folder.filename().empty() ? folder.parent_path() : folder;
  return clean.parent_path() / d.repo.folderName();
}

ParakeetLanguageModelBundle::path ParakeetLanguageModelBundle::defaultCacheDirectory(
    const Descriptor& d) {
  return MLModelConfigurationUtils::defaultModelsDirectory(
      std::optional<std::string>(d.repo.folderName()));
}

std::shared_ptr<coreml::MLModelConfiguration> ParakeetLanguageModelBundle::defaultConfiguration() {
  return ModelLoading::configuration(MLComputeUnits::cpuAndNeuralEngine,
                                     ModelLoading::GpuAccumulation::lowPrecision);
}

// Accepts either an array, where the position is the id, or an object, where the key is the id.
// One value that is not a string rejects the whole file, while an empty array or object gives an
// empty vocabulary.
std::unordered_map<int, std::string> ParakeetLanguageModelBundle::loadVocabulary(
    const Descriptor& d, const path& folder) {
  const AppLogger logger(d.logCategory);
  const path file = bundleFolder(d, folder) / d.vocabularyFileName;
  // The error names the file this bundle actually looks for.
  if (!pathExists(file)) throw AsrModelsError::modelNotFound(d.vocabularyFileName, file);
  const auto json = readVocabularyJson(file);
  const auto allStrings = [&] {
    return std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_string(); });
  };
  std::unordered_map<int, std::string> vocabulary;
  if (json.is_array() && allStrings()) {
    for (std::size_t i = 0; i < json.size(); ++i)
      vocabulary[static_cast<int>(i)] = json[i].get<std::string>();
  } else if (json.is_object() && allStrings()) {
    // Keys that are not integers are skipped without an error.
    for (auto it = json.begin(); it != json.end(); ++it)
      if (auto id = parseTokenId(it.key())) vocabulary[*id] = it.value().get<std::string>();
  } else {
    throw AsrModelsError::loadingFailed(kVocabularyFormatFailure);
  }
  logger.info("Loaded " + d.displayName + " vocabulary with " + std::to_string(vocabulary.size()) +
              " tokens from " + file.string());
  return vocabulary;
}

// Loads the models through ModelHub and then reads the vocabulary from the same bundle folder. A
// null configuration is replaced by the default one, whose compute units are passed to the loader.
ParakeetLanguageModelBundle ParakeetLanguageModelBundle::load(
    const Descriptor& d, const path& folder, bool useInt8Encoder,
    std::shared_ptr<coreml::MLModelConfiguration> configuration,
    const DownloadProgressHandler& progressHandler) {
  const AppLogger logger(d.logCategory);
  logger.info("Loading " + d.displayName + " models from: " + folder.string());
  if (!configuration) configuration = defaultConfiguration();
  const path modelsDirectory = bundleFolder(d, folder).parent_path();
  const std::string encoderFile = d.encoderFile(useInt8Encoder);
  std::vector<std::string> names{d.preprocessorFileName, encoderFile, d.decoderFileName};
  if (d.jointFileName) names.push_back(*d.jointFileName);

  auto loaded =
      ModelHub::loadModels(d.repo, names, modelsDirectory, configuration->computeUnits,
                           std::nullopt, DownloadConfig::defaultConfig(), progressHandler);
  // Gives null for a name the loader did not return, which the checks below turn into errors.
  auto take = [&](const std::string& name) -> std::shared_ptr<coreml::MLModel> {
    auto it = loaded.find(name);
    return it == loaded.end() ? nullptr : it->second;
  };
  ParakeetLanguageModelBundle bundle;
  bundle.preprocessor = take(d.preprocessorFileName);
  bundle.encoder = take(encoderFile);
  bundle.decoder = take(d.decoderFileName);
  if (!bundle.preprocessor || !bundle.encoder || !bundle.decoder)
    throw AsrModelsError::loadingFailed("Failed to load " + d.displayName +
                                        " models (preprocessor, encoder, or decoder missing)");
  if (d.jointFileName) {
    bundle.joint = take(*d.jointFileName);
    if (!bundle.joint)
      throw AsrModelsError::loadingFailed("Failed to load " + d.displayName + " joint model");
  }
  logger.info("Loaded preprocessor, encoder (" + d.encoderLabel(useInt8Encoder) + "), decoder" +
              (bundle.joint ? ", and joint" : ""));
  bundle.vocabulary = loadVocabulary(d, folder);
  logger.info("Successfully loaded " + d.displayName + " models with " +
              std::to_string(bundle.vocabulary.size()) + " tokens");
  bundle.configuration = std::move(configuration);
  bundle.blankId = d.blankId;
  return bundle;
}

// Returns the bundle folder once the files are in place. With force the old folder is removed
// first; otherwise a complete set ends the call early with no fetch. The models that ModelHub
// returns are discarded, since only the files matter here.
ParakeetLanguageModelBundle::path ParakeetLanguageModelBundle::download(
    const Descriptor& d, const std::optional<path>& folder, bool useInt8Encoder,
    bool downloadBothEncoders, bool force, const DownloadProgressHandler& progressHandler) {
  const AppLogger logger(d.logCategory);
  const path target = bundleFolder(d, folder.value_or(defaultCacheDirectory(d)));
  logger.info("Preparing " + d.displayName + " models at: " + target.string());
  if (force) {
    if (pathExists(target)) foundation::FileManager::removeItem(target);
  } else if (modelsExist(d, target)) {
    logger.info(d.displayName + " models already present at: " + target.string());
    return target;
  }
  const std::string encoderFile = d.encoderFile(useInt8Encoder);
  std::vector<std::string> names{d.preprocessorFileName, d.decoderFileName, encoderFile};
  // Adds the encoder that was not asked for: the fp32 one beside int8, or the default one beside
  // fp32.
  if (downloadBothEncoders && d.supportsInt8Encoder && d.fp32EncoderFileName)
    names.push_back(useInt8Encoder ? *d.fp32EncoderFileName : d.encoderFileName);
  if (d.jointFileName) names.push_back(*d.jointFileName);
  ModelHub::loadModels(d.repo, names, target.parent_path(), MLComputeUnits::cpuAndNeuralEngine,
                       std::nullopt, DownloadConfig::defaultConfig(), progressHandler);
  logger.info("Successfully downloaded " + d.displayName + " models");
  return target;
}

ParakeetLanguageModelBundle ParakeetLanguageModelBundle::downloadAndLoad(
    const Descriptor& d, const std::optional<path>& folder, bool useInt8Encoder,
    std::shared_ptr<coreml::MLModelConfiguration> configuration,
    const DownloadProgressHandler& progressHandler) {
  const path target = download(d, folder, useInt8Encoder, false, false, progressHandler);
  return load(d, target, useInt8Encoder, std::move(configuration), progressHandler);
}

// When the descriptor offers two encoder precisions, either file is enough; otherwise the single
// encoder is required like the other models. The joint model counts only when the descriptor names
// one, and the vocabulary file must be there too.
bool ParakeetLanguageModelBundle::modelsExist(const Descriptor& d, const path& folder) {
  const path target = bundleFolder(d, folder);
  std::vector<std::string> names{d.preprocessorFileName, d.decoderFileName};
  if (d.supportsInt8Encoder && d.fp32EncoderFileName) {
    if (!pathExists(target / d.encoderFileName) && !pathExists(target / *d.fp32EncoderFileName))
      return false;
  } else {
    names.push_back(d.encoderFileName);
  }
  if (d.jointFileName) names.push_back(*d.jointFileName);
  for (const auto& name : names)
    if (!pathExists(target / name)) return false;
  return pathExists(target / d.vocabularyFileName);
}

}  // namespace drovan
