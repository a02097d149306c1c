/*
 * Finds, checks and loads the parts of a model pack for either backend, and fetches them first
 * when asked to. downloadAndLoad brings the folders up to date and then runs load, which reads the
 * config, takes the embedding and stage layout from it and gathers the models into one
 * LFM3AudioModels value. Cheap checks stand before slow loads, so a missing file shows up early.
 * Free disk space is looked at twice: for a warning before loading and to explain a load that
 * failed.
 */
#include "ASR/LFM3/LFM3AudioModels.h"

#include <mutex>
#include <set>

#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioFiles.h"
#include "ASR/LFM3/LFM3AudioSpeechModels.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "coreai/Runtime.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using foundation::FileManager;
using Units = coreml::MLComputeUnits;

const AppLogger& logger() {
  static const AppLogger instance("LFM3AudioModels");
  return instance;
}

constexpr const char* kLanguageBundle = "LFM3-Audio-u8b32-f16L20-23";
constexpr const char* kDepthBundle = "DepthDecoder-fp16-gpu";
// Call plans with these values of q get their stage models on first use instead of during load.
const std::set<std::int64_t>& deferredChunkLengths() {
  static const std::set<std::int64_t> lengths{13, 16};
  return lengths;
}

// Guards diskQuery, which can be replaced while another thread asks for the capacity.
std::mutex& queryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<std::optional<std::int64_t>()>& diskQuery() {
  static std::function<std::optional<std::int64_t>()> query;
  return query;
}

bool usesGpu(Units units) { return units == Units::cpuAndGPU || units == Units::all; }

// A first load on the GPU compiles kernels into a cache the system may purge when the disk
// is nearly full: warn before it starts.
void warnAboutFreeDisk(const LFM3AudioComputeUnits& units) {
  // The live encoder's units play no part in this decision.
  if (!usesGpu(units.languageModel) && !usesGpu(units.offlineEncoder) &&
      !usesGpu(units.depthDecoder)) {
    return;
  }
  const auto free = LFM3AudioModels::availableDiskCapacity();
  // An unknown capacity gives no warning.
  if (!free || *free >= LFM3AudioModels::freeDiskThreshold) return;
  // Whole units of 1,000,000,000 bytes, rounded down: 29.9 is reported as 29.
  logger().warning("Only " + std::to_string(*free / 1000000000) +
                   " GB free disk. A first LFM3-Audio load compiles several GB of GPU kernels "
                   "into the Core ML cache, and below 30 GB free the system can purge them "
                   "mid-load (load errors, or an MPSGraphTensorData abort on the first "
                   "prediction). Free up disk space if that happens.");
}

std::string withoutExtension(const std::string& package) {
  // Removes the last extension alone and keeps a folder in front: "a/b.mlpackage" becomes "a/b".
  return fs::path(package).replace_extension().string();
}

}  // namespace

// Joining an empty path adds a trailing separator.
fs::path LFM3AudioModels::defaultModelsRoot() { return ModelLocations::modelsRoot() / ""; }

void LFM3AudioModels::setDiskCapacityQuery(std::function<std::optional<std::int64_t>()> query) {
  std::lock_guard lock(queryMutex());
  diskQuery() = std::move(query);
}

std::optional<std::int64_t> LFM3AudioModels::availableDiskCapacity() {
  {
    std::lock_guard lock(queryMutex());
    // The query runs with the mutex held, so it must not call back into this function or the
    // setter. Its answer stands even when it is empty; the file system is not asked then.
    if (diskQuery()) return diskQuery()();
  }
  std::error_code error;
  fs::path caches = FileManager::homeDirectory() / ".cache";
  // Falls back to the temporary folder because the space of a missing folder cannot be queried.
  if (!fs::is_directory(caches, error)) caches = FileManager::temporaryDirectory();
  const auto space = fs::space(caches, error);
  // The standard library reports an unknown value as all bits set, which would otherwise turn into
  // -1 below.
  if (error || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(space.available);
}

// A function name selects one function of a package, so several models can come from the same
// package, as the encoder widths do. Without a name the package is loaded as a plain model.
std::shared_ptr<coreml::MLModel> LFM3AudioModels::loadModel(
    const std::string& name, const fs::path& folder, const std::optional<std::string>& functionName,
    coreml::MLComputeUnits computeUnits) {
  // A package's compiled copy lives only for this load: a pack of packages compiles on every
  // load.
  return ModelLoading::loadCompiledOrPackage(
      folder / "coreml", name, ModelLoading::configuration(computeUnits, functionName),
      [](const std::string& missing) {
        return LFM3AudioError::modelNotFound("coreml/" + missing + ".mlmodelc");
      },
      ModelLoading::CompiledCopy::remove);
}

// Order matters for the Core ML branch: the config must be read before the stages and the head,
// whose package names it holds. An exception leaves nothing behind in the caller, since the result
// is returned as a whole at the end.
LFM3AudioModels LFM3AudioModels::load(const fs::path& from, LFM3AudioBackend backend,
                                      const std::optional<fs::path>& coreAIDirectory,
                                      bool includeSpeech, const LFM3AudioComputeUnits& units) {
  if (backend == LFM3AudioBackend::coreAI && !coreai::isAvailable()) {
    throw LFM3AudioError::unsupportedPlatform(coreAIRequired);
  }
  warnAboutFreeDisk(units);

  LFM3AudioModels models;
  models.backend = backend;
  models.config = LFM3AudioPackConfig::load(from / "assets" / "config.json");
  const auto& shape = models.config.embedding.shape;
  if (shape.size() != 2) throw LFM3AudioError::invalidModel("embedding shape");
  // The size follows from rows and width in the config, and the file is read against exactly that
  // number of bytes.
  const auto bytes = LFM3AudioEmbeddingTable::byteCount(shape[0], shape[1]);
  models.embedding = LFM3AudioEmbeddingTable(
      shape[0], shape[1],
      readExactFile(from / "assets" / "embed_tokens.f16.bin", static_cast<std::uint64_t>(bytes)));
  models.tokenizerURL = from / "assets" / "tokenizer.json";
  // Looked up here although the tokenizer is opened later, so that its absence is reported before
  // the long model loads.
  if (!FileManager::fileExists(models.tokenizerURL)) {
    throw LFM3AudioError::modelNotFound("assets/tokenizer.json");
  }

  std::optional<fs::path> depthBundle;
  if (backend == LFM3AudioBackend::coreAI) {
    // Without a given folder, the Core AI bundles are expected in a folder beside the pack.
    const fs::path folder = coreAIDirectory.value_or(from.parent_path() / "lfm3-audio-2b-coreai");
    const std::string bundle = std::string("coreai/") + kLanguageBundle + ".aimodel";
    if (!FileManager::itemExists(folder / bundle)) throw LFM3AudioError::modelNotFound(bundle);
    // Just the path is kept; the backbone opens the bundle when the manager is built.
    models.languageModel = CoreAILanguageModel{folder / bundle};
    if (includeSpeech) {
      const std::string depth = std::string("coreai/") + kDepthBundle + ".aimodel";
      if (!FileManager::itemExists(folder / depth)) throw LFM3AudioError::modelNotFound(depth);
      depthBundle = folder / depth;
    }
  } else {
    CoreMLLanguageModel language;
    for (const auto& plan : models.config.callPlans()) {
      const bool deferred = deferredChunkLengths().contains(plan.q);
      for (std::size_t j = 0; j < plan.calls.size(); ++j) {
        const std::string& function = plan.calls[j];
        const std::string key = std::to_string(j) + ":" + function;
        // Plans can share a function of a stage, and the key, such as "1:f" for function f of
        // stage 1, loads it once. The plan that comes first decides whether it is loaded now or
        // deferred.
        if (language.stages.contains(key)) continue;
        // Calls are matched to stages by position, so a plan with more calls than there are stages
        // cannot be served.
        if (j >= models.config.stages.size()) {
          throw LFM3AudioError::invalidModel("stage " + std::to_string(j));
        }
        const std::string name = withoutExtension(models.config.stages[j].package);
        const auto stageUnits = units.languageModel;
        if (!deferred) {
          language.stages.emplace(
              key, LFM3AudioStageModel::loaded(loadModel(name, from, function, stageUnits)));
        } else {
          // Captures by value, because the loader may run long after this function and its locals
          // are gone.
          language.stages.emplace(
              key, LFM3AudioStageModel::deferred([name, from, function, stageUnits] {
                logger().info("Loading backbone " + name + " " + function + " on first use");
                return loadModel(name, from, function, stageUnits);
              }));
        }
      }
    }
    language.head = loadModel(withoutExtension(models.config.head.package), from, std::nullopt,
                              units.languageModel);
    models.languageModel = std::move(language);
  }

  // The key is the width that callers ask for; the live path of the manager uses 12. This one has
  // its own compute units, separate from the two offline widths below.
  models.encoder[12] = loadModel("AudioEncoder-fp16", from, "n12", units.liveEncoder);
  for (const int width : {96, 375}) {
    std::string function = "n";
    function += std::to_string(width);
    models.encoder[width] = loadModel("AudioEncoder-fp16", from, function, units.offlineEncoder);
  }
  if (includeSpeech) {
    // depthBundle is empty for Core ML and holds the checked bundle path for Core AI.
    models.speech = std::make_shared<const LFM3AudioSpeechModels>(
        LFM3AudioSpeechModels::load(from, depthBundle, units));
  }
  logger().info("Loaded LFM3-Audio-2B (" + rawValue(backend) +
                ", speech: " + (models.speech ? "true" : "false") + ")");
  models.includesSpeech = models.speech != nullptr;
  return models;
}

LFM3AudioModels LFM3AudioModels::downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                 const LFM3AudioComputeUnits& units,
                                                 const DownloadProgressHandler& progressHandler,
                                                 const std::optional<fs::path>& modelsRoot) {
  // The same test as in load, made here so that an unsupported platform is refused before anything
  // is downloaded.
  if (backend == LFM3AudioBackend::coreAI && !coreai::isAvailable()) {
    throw LFM3AudioError::unsupportedPlatform(coreAIRequired);
  }
  const fs::path root = modelsRoot.value_or(defaultModelsRoot());
  const fs::path packFolder = root / "lfm3-audio-2b";
  const fs::path coreAIFolder = root / "lfm3-audio-2b-coreai";
  // Captures locals by reference, so it may run only while this function is active.
  const std::function<LFM3AudioModels()> loadStep = [&] {
    try {
      return load(packFolder, backend, coreAIFolder, includeSpeech, units);
    } catch (...) {
      const auto error = std::current_exception();
      const auto free = availableDiskCapacity();
      // With enough space, or an unknown amount, the original exception goes on unchanged. Below
      // the threshold its text is wrapped in an error that names the free space.
      if (!free || *free >= freeDiskThreshold) throw;
      throw LFM3AudioError::lowDiskSpace(*free, errorDescription(error));
    }
  };
  const auto config = DownloadConfig::defaultConfig();
  if (backend == LFM3AudioBackend::coreML) {
    // No variant stands for the pack with speech; "recognition" asks for the one without.
    const std::optional<std::string> variant =
        includeSpeech ? std::nullopt : std::optional<std::string>("recognition");
    return ModelHub::loadWithRecovery<LFM3AudioModels>(
        Repo::lfm3Audio, root, ModelNames::LFM3Audio::requiredModels(variant), variant, config,
        progressHandler, loadStep);
  }
  const std::optional<std::string> coreAIVariant =
      includeSpeech ? std::nullopt : std::optional<std::string>("recognition");
  // This backend needs two repositories. The bundles come first, because the load step that
  // follows the second download expects both folders; the main pack still supplies the config,
  // embedding, tokenizer and encoder.
  ModelHub::download(Repo::lfm3AudioCoreAI, root, coreAIVariant,
                     ModelNames::LFM3Audio::coreAIRequiredModels(coreAIVariant), config,
                     progressHandler);
  const std::string variant = includeSpeech ? "coreai" : "coreai-recognition";
  return ModelHub::loadWithRecovery<LFM3AudioModels>(Repo::lfm3Audio, root,
                                                     ModelNames::LFM3Audio::requiredModels(variant),
                                                     variant, config, progressHandler, loadStep);
}

// Removes cache entries and leaves the bundles themselves in place. Entries are looked up through
// the bundle, and one that is no longer on disk is skipped, so call this before deleting the
// folder.
void LFM3AudioModels::clearCoreAICache(const std::optional<fs::path>& coreAIDirectory,
                                       const std::optional<fs::path>& modelsRoot) {
  if (!coreai::isAvailable()) return;
  const fs::path folder =
      coreAIDirectory.value_or(modelsRoot.value_or(defaultModelsRoot()) / "lfm3-audio-2b-coreai");
  for (const char* name : {kLanguageBundle, kDepthBundle}) {
    const fs::path bundle = folder / "coreai" / (std::string(name) + ".aimodel");
    if (FileManager::itemExists(bundle)) coreai::AIModelCache::deleteEntries(bundle);
  }
}

}  // namespace drovan
