/*
 * Brings one version and precision of the two models from disk or the hub into memory and hands
 * out shared references to them. A load runs under the lock in a fixed order: the compute units
 * are checked, the folder is found or downloaded, then the text model, the acoustic model and the
 * vocabulary are read. The accessors take the same lock and throw while the fields they need are
 * empty. unload() empties them, after which the next load starts again from the folder check.
 */
#include "TTS/Orvessa/OrvessaModelStore.h"

#include <exception>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "Shared/ModelHub/RetryPolicy.h"
#include "TTS/Orvessa/OrvessaError.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace {

using foundation::FileManager;

// A function-local static is built on first use, once even under concurrent calls, and is shared
// by all stores.
const AppLogger& logger() {
  static const AppLogger instance(OrvessaModelStore::logCategory);
  return instance;
}

}  // namespace

// Only records the choices: disk, hub and the check of the compute units wait for loadIfNeeded().
OrvessaModelStore::OrvessaModelStore(OrvessaVersion version, OrvessaVariant variant,
                                     std::optional<Path> directory,
                                     coreml::MLComputeUnits computeUnits)
    : version_(version),
      variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits) {}

OrvessaModelStore::~OrvessaModelStore() = default;

OrvessaModelStore::Path OrvessaModelStore::modelFolder(const Path& root) const {
  return root / variant_.repo(version_).folderName();
}

// The download is given the root, but the path returned is the catalogue folder below it, so both
// must agree on that folder's name.
OrvessaModelStore::Path OrvessaModelStore::ensureModelFolder() const {
  const Path root = directory_ ? *directory_ : ModelLocations::ensureSynthesisModelsRoot();
  const Path folder = modelFolder(root);
  // A bundle counts only when complete: a cut download leaves one that is not.
  if (ModelHub::missingModels(ModelNames::Orvessa::requiredModels(), folder).empty()) {
    return folder;
  }
  logger().info("Downloading Orvessa " + version_.rawValue() + " " + variant_.rawValue() +
                " CoreML models from HuggingFace\u2026");
  try {
    ModelHub::downloadRepo(variant_.repo(version_), root, std::nullopt, {},
                           DownloadConfig::defaultConfig(), {});
  } catch (...) {
    // Takes no argument because it works on the exception in flight, so it must stay inside the
    // handler.
    RetryPolicy::rethrowAs<OrvessaError>();
  }
  return folder;
}

OrvessaModelStore::Model OrvessaModelStore::loadModel(const Path& folder,
                                                      const std::string& name) const {
  const auto url = folder / name;
  // Tested first so that a missing bundle is told apart from one that is present but fails to
  // load, which becomes corruptedModel.
  if (!FileManager::itemExists(url)) throw OrvessaError::modelFileNotFound(name);
  try {
    return ModelLoading::load(url, computeUnits_);
  } catch (const std::exception& error) {
    throw OrvessaError::corruptedModel(name, errorDescription(error));
  }
}

void OrvessaModelStore::loadIfNeeded() {
  std::lock_guard lock(mutex_);
  // All three are tested together, so a load that stopped halfway is not taken for a finished one.
  if (textModel_ && acousticModel_ && vocab_) return;
  if (computeUnits_ != coreml::MLComputeUnits::cpuOnly &&
      computeUnits_ != coreml::MLComputeUnits::cpuAndNeuralEngine) {
    throw OrvessaError::unsupportedComputeUnits(coreml::computeUnitsName(computeUnits_));
  }
  const Path folder = ensureModelFolder();
  textModel_ = loadModel(folder, ModelNames::Orvessa::textFile);
  acousticModel_ = loadModel(folder, ModelNames::Orvessa::acousticFile);
  try {
    vocab_ = KokoroAneVocab::load(folder / ModelNames::Orvessa::vocabFile);
  } catch (const std::exception& error) {
    throw OrvessaError::modelFileNotFound(ModelNames::Orvessa::vocabFile + ": " +
                                          errorDescription(error));
  }
  logger().info("Orvessa " + version_.rawValue() + " " + variant_.rawValue() + " loaded from " +
                folder.string() + " (" + coreml::computeUnitsName(computeUnits_) + ")");
}

std::pair<OrvessaModelStore::Model, OrvessaModelStore::Model> OrvessaModelStore::models() const {
  std::lock_guard lock(mutex_);
  if (!textModel_ || !acousticModel_) throw OrvessaError::notInitialized();
  // Copies of the shared pointers: a caller in the middle of a prediction keeps its models alive
  // even if unload() runs meanwhile.
  return {textModel_, acousticModel_};
}

// Returns a copy made under the lock, so a later unload() does not reach it.
KokoroAneVocab OrvessaModelStore::vocabulary() const {
  std::lock_guard lock(mutex_);
  if (!vocab_) throw OrvessaError::notInitialized();
  return *vocab_;
}

bool OrvessaModelStore::hasModels() const {
  std::lock_guard lock(mutex_);
  return textModel_ && acousticModel_;
}

// Drops only the store's references; a model is freed once the last caller holding it lets go.
void OrvessaModelStore::unload() {
  std::lock_guard lock(mutex_);
  textModel_.reset();
  acousticModel_.reset();
  vocab_.reset();
}

}  // namespace drovan
