/*
 * Keeps the Core ML models of one variant behind a single lock and hands them out as shared
 * pointers. loadIfNeeded() must run first: it settles the model folder and loads the encoder,
 * after which synthesizer() loads bucket models from that folder on demand. unload() drops the
 * models but not the folder, so buckets can load again while encoder() throws until the next
 * loadIfNeeded().
 */
#include "TTS/Brennic/BrennicModelStore.h"

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/Brennic/BrennicError.h"
#include "TTS/Brennic/BrennicResourceDownloader.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace {

const AppLogger& logger() {
  static const AppLogger instance(BrennicModelStore::logCategory);
  return instance;
}

}  // namespace

BrennicModelStore::BrennicModelStore(BrennicVariant variant, std::optional<Path> directory,
                                     coreml::MLComputeUnits computeUnits)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

BrennicModelStore::~BrennicModelStore() = default;

int BrennicModelStore::bucketFor(long long frames) {
  // The buckets must be listed in ascending order for the first match to be the smallest fit: 300
  // frames skip 256 and take 384.
  for (int bucket : BrennicConstants::frameBuckets)
    if (frames <= bucket) return bucket;
  throw BrennicError::durationOverflow(frames, BrennicConstants::maxFrames);
}

BrennicModelStore::Model BrennicModelStore::loadModel(const std::string& name) const {
  // The caller must hold mutex_ and have set repoDirectory_; locking again here would deadlock.
  const auto url = *repoDirectory_ / name;
  if (!foundation::FileManager::itemExists(url)) throw BrennicError::modelFileNotFound(name);
  try {
    return ModelLoading::load(url, computeUnits_);
  } catch (const std::exception& error) {
    throw BrennicError::corruptedModel(name, errorDescription(error));
  }
}

void BrennicModelStore::loadIfNeeded() {
  std::lock_guard lock(mutex_);
  if (encoderModel_) return;
  repoDirectory_ = BrennicResourceDownloader::ensureModels(variant_, directory_);
  // Assigned last, so a failed load leaves encoderModel_ null and the next call tries again.
  encoderModel_ = loadModel(ModelNames::Brennic::encoderFile);
  logger().info("Brennic " + variant_.rawValue() + " encoder loaded from " +
                repoDirectory_->string());
}

BrennicModelStore::Model BrennicModelStore::encoder() const {
  std::lock_guard lock(mutex_);
  if (!encoderModel_) throw BrennicError::notInitialized();
  return encoderModel_;
}

BrennicModelStore::Bucketed BrennicModelStore::synthesizer(long long frames) {
  const int bucket = bucketFor(frames);
  std::lock_guard lock(mutex_);
  if (auto found = bucketModels_.find(bucket); found != bucketModels_.end())
    return {found->second, bucket};
  if (!repoDirectory_) throw BrennicError::notInitialized();
  auto model = loadModel(ModelNames::Brennic::synthesizerFile(bucket));
  // Stored only after a successful load, so a failure leaves no entry and the next request
  // retries.
  bucketModels_[bucket] = model;
  logger().info("Brennic " + variant_.rawValue() + " synthesizer bucket f" +
                std::to_string(bucket) + " loaded");
  return {model, bucket};
}

void BrennicModelStore::unload() {
  std::lock_guard lock(mutex_);
  encoderModel_.reset();
  bucketModels_.clear();
}

std::vector<int> BrennicModelStore::loadedBuckets() const {
  std::lock_guard lock(mutex_);
  std::vector<int> buckets;
  for (const auto& entry : bucketModels_) buckets.push_back(entry.first);
  return buckets;
}

}  // namespace drovan
