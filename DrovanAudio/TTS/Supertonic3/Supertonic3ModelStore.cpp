/*
 * Finds, loads and hands out the Core ML models, with one mutex over the changing state. Loading
 * ensures the files, remembers their folder, reads the configuration and then loads the models;
 * the folder has to come first because model paths are resolved against it. Getters return shared
 * pointers, so a model in use survives an unload. Bucketed vector estimators are the exception to
 * loading up front: they are picked by latent length, loaded on request and kept in a map. The
 * private helpers take no lock themselves and count on the public method to hold it.
 */
#include "TTS/Supertonic3/Supertonic3ModelStore.h"

#include <chrono>
#include <cstdio>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "TTS/Supertonic3/Supertonic3ResourceDownloader.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace {

namespace Names = ModelNames::Supertonic3;
using coreml::MLComputeUnits;
using foundation::FileManager;

const AppLogger& logger() {
  static const AppLogger instance(Supertonic3ModelStore::logCategory);
  return instance;
}

std::string quantization(const Supertonic3VectorEstimator& option) {
  return std::string(Supertonic3Quantizations::rawValue(option.quantization));
}

}  // namespace

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<Path> directory,
                                             MLComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

Supertonic3ModelStore::~Supertonic3ModelStore() = default;

MLComputeUnits Supertonic3ModelStore::vectorEstimatorUnits(Supertonic3VectorEstimator option,
                                                           MLComputeUnits storeUnits) {
  // Checked before the form, so a CPU-only store overrules the units that the quantized and Neural
  // Engine forms would pick.
  if (storeUnits == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
  switch (option.form) {
    case Supertonic3VectorEstimator::Form::dynamic:
      return MLComputeUnits::cpuAndGPU;
    case Supertonic3VectorEstimator::Form::aneBucketed:
      return MLComputeUnits::cpuAndNeuralEngine;
    case Supertonic3VectorEstimator::Form::fp16Dynamic:
      break;
  }
  return storeUnits;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::loadModel(const std::string& relativePath,
                                                              MLComputeUnits units) const {
  // Dereferenced without a check: callers must have set repoDirectory_ or tested it beforehand.
  const auto url = *repoDirectory_ / relativePath;
  // Tested separately so that an absent file is told apart from one that exists but fails to load,
  // which is reported as corrupted.
  if (!FileManager::itemExists(url)) throw Supertonic3Error::modelFileNotFound(relativePath);
  Model model;
  try {
    model = ModelLoading::load(url, units);
  } catch (const std::exception& error) {
    throw Supertonic3Error::corruptedModel(relativePath, errorDescription(error));
  }
  logger().info("Loaded " + relativePath);
  return model;
}

void Supertonic3ModelStore::loadIfNeeded() {
  std::lock_guard lock(mutex_);
  if (textEncoderModel_) return;
  const auto repository =
      Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.variant());
  // Must be set before the first loadModel() call, which builds its path from it.
  repoDirectory_ = repository;

  const auto configFile = repository / Names::configFile;
  if (FileManager::itemExists(configFile)) {
    try {
      // The assignment happens only after decoding has succeeded, so a broken file leaves config_
      // as it was.
      config_ = Supertonic3Config::decode(FileManager::readFile(configFile));
    } catch (const std::exception& error) {
      logger().warning("Failed to decode tts.json (" + errorDescription(error) +
                       "); using compile-time defaults");
    }
  }

  logger().info("Loading Supertonic-3 CoreML models from " + repository.string() + "\u2026");
  // A steady clock keeps the measured time right even if the system time is changed during the
  // load.
  const auto started = std::chrono::steady_clock::now();
  textEncoderModel_ = loadModel(Names::textEncoderFile, computeUnits_);
  durationPredictorModel_ = loadModel(Names::durationPredictorFile, computeUnits_);
  vocoderModel_ = loadModel(Names::vocoderFile, computeUnits_);
  const auto units = vectorEstimatorUnits(veOption_, computeUnits_);
  switch (veOption_.form) {
    case Supertonic3VectorEstimator::Form::dynamic:
      vectorEstimatorModel_ =
          loadModel(Names::vectorEstimatorFileFor(quantization(veOption_), std::nullopt), units);
      break;
    case Supertonic3VectorEstimator::Form::fp16Dynamic:
      vectorEstimatorModel_ = loadModel(Names::vectorEstimatorFile, units);
      break;
    // Nothing is loaded here and vectorEstimatorModel_ stays empty; the latent length that decides
    // the bucket is not known until vectorEstimator() is called.
    case Supertonic3VectorEstimator::Form::aneBucketed:
      break;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  logger().info(std::string("Supertonic-3 models loaded in ") + elapsed + "s");
}

Supertonic3ModelStore::Model Supertonic3ModelStore::require(const Model& model) const {
  // An empty pointer means not loaded yet or already unloaded, and both give the same error.
  if (!model) throw Supertonic3Error::notInitialized();
  return model;
}

Supertonic3ModelStore::Model Supertonic3ModelStore::textEncoder() const {
  std::lock_guard lock(mutex_);
  return require(textEncoderModel_);
}

Supertonic3ModelStore::Model Supertonic3ModelStore::durationPredictor() const {
  std::lock_guard lock(mutex_);
  return require(durationPredictorModel_);
}

Supertonic3ModelStore::Model Supertonic3ModelStore::vocoder() const {
  std::lock_guard lock(mutex_);
  return require(vocoderModel_);
}

Supertonic3ModelStore::Bucketed Supertonic3ModelStore::vectorEstimator(std::int64_t latentLength) {
  std::lock_guard lock(mutex_);
  // These models take the latent at its own length, so the length is returned unchanged and no
  // padding results.
  if (veOption_.form != Supertonic3VectorEstimator::Form::aneBucketed)
    return {require(vectorEstimatorModel_), latentLength};
  const auto& buckets = Names::aneBuckets;
  // Zero stands for no bucket found. The first size that is large enough wins, which is the
  // smallest fit as long as the list is ascending: 200 frames take 256, 256 also take 256, and 257
  // take 512. Beyond 512 the search ends at 0 and the call is refused.
  int bucket = 0;
  for (int size : buckets) {
    if (size >= latentLength) {
      bucket = size;
      break;
    }
  }
  if (bucket == 0) {
    throw Supertonic3Error::inferenceFailed(
        "vector_estimator", "latent length " + std::to_string(latentLength) +
                                " exceeds largest ANE bucket " + std::to_string(buckets.back()) +
                                "; use a dynamic VectorEstimator");
  }
  // A bucket already in the map is returned without touching the disk.
  if (auto found = bucketModels_.find(bucket); found != bucketModels_.end())
    return {found->second, bucket};
  // Guards the dereference in loadModel(), as the folder is unknown until loadIfNeeded() has run.
  if (!repoDirectory_) throw Supertonic3Error::notInitialized();
  auto model = loadModel(Names::vectorEstimatorFileFor(quantization(veOption_), bucket),
                         vectorEstimatorUnits(veOption_, computeUnits_));
  // Stored after a successful load, so a failed one leaves no entry and the next request tries
  // again.
  bucketModels_[bucket] = model;
  return {model, bucket};
}

Supertonic3ModelStore::Path Supertonic3ModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw Supertonic3Error::notInitialized();
  return *repoDirectory_;
}

Supertonic3ModelStore::Path Supertonic3ModelStore::unicodeIndexerURL() const {
  // Takes no lock here: repoDir() locks the mutex itself, and std::mutex must not be locked twice
  // by one thread.
  return repoDir() / Names::unicodeIndexerFile;
}

void Supertonic3ModelStore::unload() {
  // Drops the store's own references. A model that a caller still holds is freed when that caller
  // lets go of it.
  std::lock_guard lock(mutex_);
  textEncoderModel_.reset();
  durationPredictorModel_.reset();
  vocoderModel_.reset();
  vectorEstimatorModel_.reset();
  bucketModels_.clear();
}

Supertonic3Config Supertonic3ModelStore::config() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock; before loading it holds the defaults.
  return config_;
}

std::vector<int> Supertonic3ModelStore::loadedBuckets() const {
  std::lock_guard lock(mutex_);
  std::vector<int> sizes;
  // The map is ordered by key, so the sizes come out ascending; the list is empty for forms
  // without buckets.
  for (const auto& [size, model] : bucketModels_) sizes.push_back(size);
  return sizes;
}

}  // namespace drovan
