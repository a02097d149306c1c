#include "Parakeet/AsrManager.h"

#include <algorithm>
#include <cstring>

#include "ASR/ASRConstants.h"
#include "ML/MLArrayCache.h"
#include "Types/ASRError.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace drovan {

using coreml::MLMultiArrayDataType;

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_("ASR"),
      config_(std::move(config)),
      audioConverter_(),
      progressEmitter_(std::make_shared<ProgressEmitter>()) {
  for (int id : ASRConstants::punctuationTokens()) punctuationTokenIds_.insert(id);
  if (models) install(*models);
  // Done in place rather than on background tasks: both are quick, and no work may outlive
  // the manager.
  MLArrayCache::shared().prewarm(
      {{{1, ASRConstants::maxModelSamples}, MLMultiArrayDataType::float32},
       {{1}, MLMultiArrayDataType::int32},
       {{2, 1, TdtDecoderState::hiddenWidth}, MLMultiArrayDataType::float32}});
  progressEmitter_->ensureSession();
}

void AsrManager::install(const AsrModels& models) {
  asrModels_ = models;
  preprocessorModel_ = models.preprocessor;
  encoderModel_ = models.encoder;
  encoderLadder_ = models.encoderLadder;
  decoderModel_ = models.decoder;
  jointModel_ = models.joint;
  vocabulary_ = models.vocabulary;
  punctuationTokenIds_ = ASRConstants::punctuationTokenIds(vocabulary_);
}

std::optional<AsrModels> AsrManager::asrModels() const {
  std::lock_guard lock(mutex_);
  return asrModels_;
}

std::unordered_map<int, std::string> AsrManager::vocabulary() const {
  std::lock_guard lock(mutex_);
  return vocabulary_;
}

std::set<int> AsrManager::punctuationTokenIds() const {
  std::lock_guard lock(mutex_);
  return punctuationTokenIds_;
}

int AsrManager::decoderLayerCountLocked() const {
  return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

int AsrManager::decoderLayerCount() const {
  std::lock_guard lock(mutex_);
  return decoderLayerCountLocked();
}

std::vector<double> AsrManager::encoderLadderSeconds() const {
  std::lock_guard lock(mutex_);
  std::vector<double> seconds;
  for (const auto& function : encoderLadder_) seconds.push_back(function.seconds);
  return seconds;
}

bool AsrManager::usesMelChunkContext() const {
  std::lock_guard lock(mutex_);
  if (config_.melChunkContextOverride) return *config_.melChunkContextOverride;
  if (!asrModels_) return true;
  return asrModels_->version == AsrModelVersion::v2 ||
         asrModels_->version == AsrModelVersion::tdtCtc110m;
}

bool AsrManager::isAvailableLocked() const {
  if (!decoderModel_ || !jointModel_) return false;
  if (!asrModels_ || asrModels_->version == AsrModelVersion::tdtCtc110m)
    return preprocessorModel_ != nullptr;
  return preprocessorModel_ && encoderModel_;
}

bool AsrManager::isAvailable() const {
  std::lock_guard lock(mutex_);
  return isAvailableLocked();
}

void AsrManager::setWindowHandler(WindowHandler handler) {
  std::lock_guard lock(mutex_);
  windowHandler_ = std::move(handler);
}

AsrManager::WindowHandler AsrManager::windowHandler() const {
  std::lock_guard lock(mutex_);
  return windowHandler_;
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() {
  return progressEmitter_->ensureSession();
}

void AsrManager::loadModels(const AsrModels& models) {
  std::lock_guard lock(mutex_);
  logger_.info("Loading AsrManager with provided models");
  install(models);
  logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::reset() { MLArrayCache::shared().clear(); }

void AsrManager::cleanup() {
  {
    std::lock_guard lock(mutex_);
    asrModels_.reset();
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
    encoderLadder_.clear();
  }
  MLArrayCache::shared().clear();
  logger_.info("AsrManager resources cleaned up");
}

std::shared_ptr<coreml::MLFeatureProvider> AsrManager::preparePreprocessorInput(
    std::span<const float> samples, std::optional<int> actualLength) {
  const auto n = static_cast<std::int64_t>(samples.size());
  auto audio = MLArrayCache::shared().getArray({1, n}, MLMultiArrayDataType::float32);
  // Shape [1, n]: the samples lie contiguous along the last axis whatever its padding.
  if (n > 0) std::memcpy(audio->dataPointer(), samples.data(), samples.size() * sizeof(float));
  auto length = coreml::MLMultiArray::make({1}, MLMultiArrayDataType::int32);
  length->setNumber(0, actualLength.value_or(static_cast<int>(n)));
  return std::make_shared<coreml::MLDictionaryFeatureProvider>(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"audio_signal", audio},
                                                                   {"audio_length", length}});
}

}  // namespace drovan
