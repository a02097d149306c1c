/*
 * Loads the Core ML models and tokenizer of one LuxTTS build and hands them out. loadIfNeeded()
 * must come first: it fixes the repository folder, from which loadModel() resolves relative paths
 * for the encoder, the decoder and, later, the vocoders. The models, tokenizer and folder sit
 * behind one mutex, which the public operations that touch them take for their whole run. The
 * getters return shared pointers or a copy, so what a caller already holds outlives unload().
 */
#include "TTS/LuxTTS/LuxTtsModelStore.h"

#include <chrono>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsResourceDownloader.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

// Built on the first call; the language makes that initialization run once even when several
// threads arrive together.
const AppLogger& logger() {
  static const AppLogger instance(LuxTtsModelStore::logCategory);
  return instance;
}

}  // namespace

LuxTtsModelStore::LuxTtsModelStore(std::optional<Path> directory, std::string variant,
                                   std::optional<coreml::MLComputeUnits> computeUnitsOverride)
    : directory_(std::move(directory)),
      variant_(std::move(variant)),
      computeUnitsOverride_(computeUnitsOverride) {}

LuxTtsModelStore::~LuxTtsModelStore() = default;

// Needs repoDirectory_ to be set and mutex_ to be held by the caller; it checks neither.
LuxTtsModelStore::Model LuxTtsModelStore::loadModel(const std::string& relativePath,
                                                    coreml::MLComputeUnits units) const {
  const auto url = *repoDirectory_ / relativePath;
  // Tested before loading so that an absent bundle is reported as modelFileNotFound, not as
  // corruptedModel.
  if (!foundation::FileManager::itemExists(url)) {
    throw LuxTtsError::modelFileNotFound(relativePath);
  }
  Model model;
  try {
    model = ModelLoading::load(url, units);
  } catch (const std::exception& error) {
    throw LuxTtsError::corruptedModel(relativePath, errorDescription(error));
  }
  logger().info("Loaded " + relativePath);
  return model;
}

// The lock is held through the download and the loading, so a second caller waits and then returns
// at the encoder test. A progress handler must not call the store's locking methods, since the
// mutex is not recursive.
void LuxTtsModelStore::loadIfNeeded(const DownloadProgressHandler& progressHandler) {
  std::lock_guard lock(mutex_);
  if (textEncoderModel_) return;
  repoDirectory_ = LuxTtsResourceDownloader::ensureModels(directory_, variant_, progressHandler);
  logger().info("Loading LuxTTS CoreML models (" + variant_ + "/) from " +
                repoDirectory_->string() + "\u2026");
  const auto start = std::chrono::steady_clock::now();
  // The override, when given, wins over the choice made from the variant.
  const coreml::MLComputeUnits units = computeUnitsOverride_.value_or(
      variant_ == ModelNames::LuxTts::aneVariant ? coreml::MLComputeUnits::cpuAndNeuralEngine
                                                 : coreml::MLComputeUnits::cpuAndGPU);
  textEncoderModel_ = loadModel(ModelNames::LuxTts::textEncoderFile(variant_), units);
  fmDecoderModel_ = loadModel(ModelNames::LuxTts::fmDecoderFile(variant_), units);
  loadedTokenizer_.emplace(*repoDirectory_ / ModelNames::LuxTts::tokensFile);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger().info("LuxTTS models loaded in " + foundation::stringFormat("%.2f", seconds) + "s");
}

LuxTtsModelStore::Model LuxTtsModelStore::textEncoder() const {
  std::lock_guard lock(mutex_);
  if (!textEncoderModel_) throw LuxTtsError::notInitialized();
  return textEncoderModel_;
}

LuxTtsModelStore::Model LuxTtsModelStore::fmDecoder() const {
  std::lock_guard lock(mutex_);
  if (!fmDecoderModel_) throw LuxTtsError::notInitialized();
  return fmDecoderModel_;
}

// Returns a copy, which stays usable after unload().
LuxTtsTokenizer LuxTtsModelStore::tokenizer() const {
  std::lock_guard lock(mutex_);
  if (!loadedTokenizer_) throw LuxTtsError::notInitialized();
  return *loadedTokenizer_;
}

LuxTtsModelStore::Model LuxTtsModelStore::vocoder(int bucket) {
  std::lock_guard lock(mutex_);
  if (auto found = vocoderModels_.find(bucket); found != vocoderModels_.end()) {
    return found->second;
  }
  if (!repoDirectory_) throw LuxTtsError::notInitialized();
  const std::string& path =
      bucket == 282 ? ModelNames::LuxTts::vocoder282File : ModelNames::LuxTts::vocoder555File;
  // Loaded into a local before the map is touched: a load that throws leaves no entry, and the
  // next call for this bucket tries again.
  auto model = loadModel(path, computeUnitsOverride_.value_or(coreml::MLComputeUnits::cpuAndGPU));
  vocoderModels_[bucket] = model;
  return model;
}

// Clearing the encoder is what lets the next loadIfNeeded() do its work again.
void LuxTtsModelStore::unload() {
  std::lock_guard lock(mutex_);
  textEncoderModel_.reset();
  fmDecoderModel_.reset();
  vocoderModels_.clear();
  loadedTokenizer_.reset();
}

}  // namespace drovan
