/*
 * Manages which Parakeet bundle is loaded and answers questions about it. A bundle becomes a
 * runner, and install swaps in the runner, its session and its vocabulary as one set under the
 * mutex. Public getters take that mutex themselves, whereas the Locked helpers, loadedRunner and
 * install leave it to their caller. The mutex is not recursive, so code already holding it must
 * use the Locked variants.
 */
#include "ASR/Parakeet/AsrManager.h"

#include "ASR/Parakeet/ParakeetRunner.h"
#include "ASR/Types/ASRError.h"
#include "Shared/ASR/ASRConstants.h"
#include "Shared/ML/MLArrayCache.h"

namespace drovan {

using coreml::MLMultiArrayDataType;

// The vocabulary starts as a non-null object, so its getters can dereference it before any bundle
// is loaded. Installing without the lock works here because no other thread can reach the object
// yet.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_("ASR"),
      config_(std::move(config)),
      audioConverter_(),
      vocabulary_(std::make_shared<const ParakeetVocabulary>()),
      progressEmitter_(std::make_shared<ProgressEmitter>()) {
  if (models) install(makeRunner(*models));
  // Done in place rather than on background tasks: both are quick, and no work may outlive
  // the manager.
  MLArrayCache::shared().prewarm(
      {{{1, ASRConstants::maxModelSamples}, MLMultiArrayDataType::float32},
       {{1}, MLMultiArrayDataType::int32},
       {{2, 1, TdtDecoderState::hiddenWidth}, MLMultiArrayDataType::float32}});
  progressEmitter_->ensureSession();
}

// Defined here because the header only forward-declares ParakeetSession, and unique_ptr needs the
// complete type to delete it.
AsrManager::~AsrManager() = default;

std::shared_ptr<const ParakeetRunner> AsrManager::makeRunner(const AsrModels& models) const {
  auto runner = std::make_shared<const ParakeetRunner>(models, config_);
  logger_.info("Recognition settings: " + runner->decoderConfig().description());
  return runner;
}

// The runner must be stored first, since the session and the vocabulary are both taken from it.
void AsrManager::install(std::shared_ptr<const ParakeetRunner> runner) {
  runner_ = std::move(runner);
  session_ = std::make_unique<ParakeetSession>(runner_->makeSession());
  vocabulary_ = runner_->vocabulary();
}

// The returned pointer shares ownership, so a caller's bundle stays alive even if cleanup or
// loadModels replaces it meanwhile.
std::shared_ptr<const ParakeetRunner> AsrManager::runner() const {
  std::lock_guard lock(mutex_);
  return runner_;
}

// The reference does not keep the runner alive, so it is good only while the caller holds the
// lock.
const ParakeetRunner& AsrManager::loadedRunner() const {
  if (!runner_) throw ASRError::notInitialized();
  return *runner_;
}

std::optional<AsrModelVersion> AsrManager::versionLocked() const {
  if (!runner_) return std::nullopt;
  return runner_->version();
}

std::optional<AsrModels> AsrManager::asrModels() const {
  std::lock_guard lock(mutex_);
  if (!runner_) return std::nullopt;
  return runner_->asrModels();
}

std::unordered_map<int, std::string> AsrManager::vocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_->map();
}

std::set<int> AsrManager::punctuationTokenIds() const {
  std::lock_guard lock(mutex_);
  return vocabulary_->punctuationTokenIds();
}

int AsrManager::decoderLayerCount() const {
  std::lock_guard lock(mutex_);
  return runner_ ? runner_->decoderLayerCount() : 2;
}

std::vector<double> AsrManager::encoderLadderSeconds() const {
  std::lock_guard lock(mutex_);
  if (!runner_) return {};
  return runner_->encoderLadderSeconds();
}

// A configured override wins over everything else. Without one, the answer is true when no bundle
// is loaded or for v2 and tdtCtc110m, and false for other versions.
bool AsrManager::usesMelChunkContextLocked() const {
  if (config_.melChunkContextOverride) return *config_.melChunkContextOverride;
  if (!runner_) return true;
  return runner_->version() == AsrModelVersion::v2 ||
         runner_->version() == AsrModelVersion::tdtCtc110m;
}

bool AsrManager::usesMelChunkContext() const {
  std::lock_guard lock(mutex_);
  return usesMelChunkContextLocked();
}

bool AsrManager::isAvailableLocked() const { return runner_ && runner_->isComplete(); }

bool AsrManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isAvailableLocked();
}

void AsrManager::setWindowHandler(WindowHandler handler) {
  std::lock_guard lock(mutex_);
  windowHandler_ = std::move(handler);
}

// Returns a copy, which the caller can invoke after the lock is released.
AsrManager::WindowHandler AsrManager::windowHandler() const {
  std::lock_guard lock(mutex_);
  return windowHandler_;
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() {
  return progressEmitter_->ensureSession();
}

void AsrManager::loadModels(const AsrModels& models) {
  // Built before the lock: loading reads the vocabulary and derives the decoder settings.
  auto runner = makeRunner(models);
  std::lock_guard lock(mutex_);
  logger_.info("Loading AsrManager with provided models");
  install(std::move(runner));
  logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::reset() { MLArrayCache::shared().clear(); }

void AsrManager::cleanup() {
  {
    // The inner scope ends the lock before the shared pool is cleared. Resetting drops only the
    // manager's reference to the runner; callers of runner() may still hold theirs.
    std::lock_guard lock(mutex_);
    runner_.reset();
    session_.reset();
  }
  MLArrayCache::shared().clear();
  logger_.info("AsrManager resources cleaned up");
}

std::shared_ptr<coreml::MLFeatureProvider> AsrManager::preparePreprocessorInput(
    std::span<const float> samples, std::optional<int> actualLength) {
  return ParakeetRunner::preprocessorInput(samples, actualLength);
}

}  // namespace drovan
