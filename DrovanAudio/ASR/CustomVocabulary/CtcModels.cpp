/*
 * Locates, downloads and loads the two Core ML models and the token vocabulary of a CTC variant.
 * There are two routes: loadDirect opens the compiled models in the given folder itself, while
 * load and downloadAndLoad fetch each model through ModelHub and then read the vocabulary from the
 * hub's folder. download runs the same hub stages just to have the files on disk. A missing model
 * or vocabulary file is reported by an exception, not by a partly filled CtcModels.
 */
#include "ASR/CustomVocabulary/CtcModels.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "ASR/Parakeet/AsrModelsError.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"

namespace drovan {
namespace {

using coreml::MLComputeUnits;

const AppLogger& logger() {
  static const AppLogger log("CtcModels");
  return log;
}

// Loads a compiled model; when that fails, compiles it to a temporary place and loads that copy,
// which is not kept. Only these models give a compiled folder itself a second chance through
// the compiler (Kokoro v3 recompiles its package instead; the others fail, or let the hub fetch
// the model again), so the policy stays here; both steps are ModelLoading's.
std::shared_ptr<coreml::MLModel> loadOrCompile(
    const std::filesystem::path& folder, const std::string& name,
    const std::shared_ptr<coreml::MLModelConfiguration>& configuration) {
  const auto file = folder / (name + ".mlmodelc");
  // Checked first so that an absent model is reported as not found, instead of as a failed load
  // followed by a failed compilation.
  if (!foundation::FileManager::itemExists(file)) throw AsrModelsError::modelNotFound(name, file);
  std::shared_ptr<coreml::MLModel> model;
  try {
    model = ModelLoading::load(file, configuration);
  } catch (const std::exception&) {
    logger().info("Direct load failed, attempting compilation...");
    return ModelLoading::compileAndLoad(file, configuration);
  }
  logger().info("Loaded " + name + " directly from: " + file.string());
  return model;
}

// A stage's progress: fractions mapped into [base, base + 0.5].
DownloadProgressHandler stageHandler(const DownloadProgressHandler& handler, double base,
                                     bool dropsFinalCompile) {
  // An empty handler stays empty rather than being wrapped, since the wrapper would call it.
  if (!handler) return {};
  return [handler, base, dropsFinalCompile](const DownloadProgress& progress) {
    const auto& phase = progress.phase();
    // A compiling report without a model name is swallowed when the flag is set, which
    // runHubStages does for the first of its two stages: the encoder is still to come at that
    // point.
    if (dropsFinalCompile && phase.kind == DownloadPhase::Kind::compiling &&
        phase.modelName.empty()) {
      return;
    }
    // Each stage fills half of the bar: 0.4 within the second stage is reported as 0.5 + 0.4 × 0.5
    // = 0.7.
    handler(DownloadProgress(base + progress.fractionCompleted() * 0.5, phase));
  };
}

struct LoadedStages {
  std::shared_ptr<coreml::MLModel> melSpectrogram;
  std::shared_ptr<coreml::MLModel> encoder;
};

// Loads the models one after the other because each hub call takes a single compute-unit setting:
// the mel model runs on the CPU only, the encoder may also use the Neural Engine. On return both
// pointers are set; otherwise it throws.
LoadedStages runHubStages(const std::filesystem::path& root, CtcModelVariant variant,
                          const DownloadProgressHandler& progressHandler) {
  const auto stage = [&](const std::string& name, MLComputeUnits units, double base) {
    auto loaded = ModelHub::loadModels(repo(variant), {name}, root, units, std::nullopt,
                                       DownloadConfig::defaultConfig(),
                                       stageHandler(progressHandler, base, base == 0.0));
    // A model absent from the hub's answer becomes null here and is turned into the loading error
    // once both stages have run.
    auto found = loaded.find(name);
    return found == loaded.end() ? nullptr : found->second;
  };
  LoadedStages stages;
  stages.melSpectrogram = stage(ModelNames::CTC::melSpectrogramPath, MLComputeUnits::cpuOnly, 0.0);
  stages.encoder =
      stage(ModelNames::CTC::audioEncoderPath, MLComputeUnits::cpuAndNeuralEngine, 0.5);
  if (!stages.melSpectrogram || !stages.encoder) {
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  }
  return stages;
}

// A trailing slash leaves the filename empty, and one parent_path only strips the slash.
// "models/ctc/" becomes "models/ctc" and then "models", the same as for "models/ctc"; without the
// extra step the folder itself would come back.
std::filesystem::path parentOf(const std::filesystem::path& folder) {
  return (folder.filename().empty() ? folder.parent_path() : folder).parent_path();
}

}  // namespace

// Whatever is not ctc06b takes the ctc110m branch, here as in displayName and repo. A new variant
// needs its own case in all three, and an entry in allCtcModelVariants for ctcModelVariant to find
// it.
std::string_view rawValue(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc06b ? "ctc06b" : "ctc110m";
}

// Compares against rawValue, so the accepted spellings cannot drift from the ones written out.
std::optional<CtcModelVariant> ctcModelVariant(std::string_view raw) {
  for (auto variant : allCtcModelVariants) {
    if (rawValue(variant) == raw) return variant;
  }
  return std::nullopt;
}

std::string_view displayName(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc06b ? "Parakeet CTC 0.6B (pure)"
                                            : "Parakeet CTC 110M (hybrid)";
}

Repo repo(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc06b ? Repo::parakeetCtc06b : Repo::parakeetCtc110m;
}

CtcModels::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  return ModelLocations::familyFolder(ModelLocations::modelsRoot(), repo(variant));
}

std::shared_ptr<coreml::MLModelConfiguration> CtcModels::defaultConfiguration() {
  return ModelLoading::configuration(MLComputeUnits::cpuAndNeuralEngine,
                                     ModelLoading::GpuAccumulation::lowPrecision);
}

std::shared_ptr<coreml::MLModelConfiguration> CtcModels::melSpectrogramConfiguration() {
  return ModelLoading::configuration(MLComputeUnits::cpuOnly,
                                     ModelLoading::GpuAccumulation::lowPrecision);
}

// Tests presence only and opens nothing; the vocabulary file counts as much as the models, because
// loading fails without it.
bool CtcModels::modelsExist(const path& folder) {
  for (const auto& name : ModelNames::CTC::requiredModels()) {
    if (!foundation::FileManager::itemExists(folder / name)) return false;
  }
  return foundation::FileManager::fileExists(folder / ModelNames::CTC::vocabularyPath);
}

CtcVocabulary CtcModels::loadVocabulary(const path& folder) {
  const path file = folder / ModelNames::CTC::vocabularyPath;
  if (!foundation::FileManager::fileExists(file)) {
    throw AsrModelsError::modelNotFound(ModelNames::CTC::vocabularyPath, file);
  }
  nlohmann::json json;
  try {
    json = foundation::JsonReader().readFile(file);
  } catch (const foundation::JsonError& error) {
    throw error.inFile(file);
  }
  const CtcVocabulary vocabulary = ctcVocabularyFromJson(json, file);
  logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) +
                " tokens from " + file.string());
  return vocabulary;
}

// Never asks the hub, so everything must already be in the folder. The variant is not used to
// choose files; it is only recorded in the result.
CtcModels CtcModels::loadDirect(const path& folder, CtcModelVariant variant) {
  logger().info("Loading CTC models directly from: " + folder.string());
  const auto encoderConfiguration = defaultConfiguration();
  const auto melConfiguration = melSpectrogramConfiguration();
  CtcModels models;
  models.melSpectrogram = loadOrCompile(folder, ModelNames::CTC::melSpectrogram, melConfiguration);
  models.encoder = loadOrCompile(folder, ModelNames::CTC::audioEncoder, encoderConfiguration);
  logger().info("CTC encoder loaded with computeUnits: " +
                coreml::computeUnitsName(encoderConfiguration->computeUnits) +
                " (MelSpectrogram: cpuOnly)");
  models.vocabulary = loadVocabulary(folder);
  logger().info("Successfully loaded CTC models directly (" +
                std::to_string(models.vocabulary.size()) + " vocab tokens)");
  models.configuration = encoderConfiguration;
  models.variant = variant;
  models.directory = folder;
  return models;
}

CtcModels CtcModels::load(const path& folder, CtcModelVariant variant,
                          const DownloadProgressHandler& progressHandler) {
  logger().info("Loading CTC models (" + std::string(displayName(variant)) +
                ") from: " + folder.string());
  // The hub adds the variant's own folder name to the root, so the last part of the given folder
  // is dropped here. For "cache/mine" the root is "cache", and the models are then looked for in
  // the repo's folder beside "mine".
  const path root = parentOf(folder);
  LoadedStages stages = runHubStages(root, variant, progressHandler);
  // The hub keeps the variant in its own folder under `root`: read the vocabulary where the
  // models came from, whatever `folder` was called.
  const path directory = root / repo(variant).folderName();
  CtcModels models;
  // Has to follow the hub stages, since they may be what creates this directory.
  models.vocabulary = loadVocabulary(directory);
  logger().info("Successfully loaded CTC models (" + std::string(displayName(variant)) +
                ") and vocabulary");
  models.melSpectrogram = std::move(stages.melSpectrogram);
  models.encoder = std::move(stages.encoder);
  models.configuration = defaultConfiguration();
  models.variant = variant;
  models.directory = directory;
  return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<path>& folder, CtcModelVariant variant,
                                     const DownloadProgressHandler& progressHandler) {
  return load(folder ? *folder : defaultCacheDirectory(variant), variant, progressHandler);
}

CtcModels::path CtcModels::download(const std::optional<path>& target, CtcModelVariant variant,
                                    bool force, const DownloadProgressHandler& progressHandler) {
  const path folder = target ? *target : defaultCacheDirectory(variant);
  logger().info("Preparing CTC models (" + std::string(displayName(variant)) +
                ") at: " + folder.string());
  if (force) {
    // The old folder is removed before the hub runs, so if the download then fails, the earlier
    // models are gone. Without force, a complete folder returns early and the progress handler is
    // never called.
    foundation::FileManager::removeItemIfExists(folder);
  } else if (modelsExist(folder)) {
    logger().info("CTC models already present at: " + folder.string());
    return folder;
  }
  // The loaded models are dropped at once; only the files matter here. The hub call still loads
  // them, so models that cannot be loaded make the download fail too.
  runHubStages(parentOf(folder), variant, progressHandler);
  logger().info("Successfully downloaded CTC models (" + std::string(displayName(variant)) + ")");
  return folder;
}

}  // namespace drovan
