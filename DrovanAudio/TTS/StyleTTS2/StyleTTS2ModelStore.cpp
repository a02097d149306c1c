/*
 * Loads the eight default bundles and, on demand, the longer BERT and sampler buckets, and hands
 * them out as shared pointers. loadIfNeeded() has to run first: it fills the members and records
 * the engine folder that bucketed() later needs. Both take the lock, look for the model, release
 * the lock for the download, then lock and look again before loading. The getters go through
 * require(), which turns an empty member into notInitialized. One mutex guards the members, both
 * bucket maps and the folder.
 */
#include "TTS/StyleTTS2/StyleTTS2ModelStore.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/StyleTTS2/StyleTTS2Constants.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"
#include "TTS/StyleTTS2/StyleTTS2ResourceDownloader.h"
#include "coreml/MLModel.h"
#include "foundation/FileManager.h"

namespace drovan {

namespace {

namespace Names = ModelNames::StyleTTS2;
using coreml::MLComputeUnits;
using foundation::FileManager;

const AppLogger& logger() {
  static const AppLogger instance(StyleTTS2ModelStore::logCategory);
  return instance;
}

// Each stage's own compute units, whatever else the caller asked for than cpuOnly.
MLComputeUnits fixedUnits(const std::string& bundle) {
  // The table holds pointers to the catalogue's strings, so a lookup compares the text, and any
  // string equal to a bundle's file name finds its row.
  static const std::array<std::pair<const std::string*, MLComputeUnits>, 8> table = {{
      {&Names::textEncoderFile, MLComputeUnits::cpuOnly},
      {&Names::bertFile, MLComputeUnits::all},
      {&Names::refEncoderFile, MLComputeUnits::cpuAndGPU},
      {&Names::fusedDiffusionSamplerFile, MLComputeUnits::all},
      {&Names::durationPredictorFile, MLComputeUnits::cpuOnly},
      {&Names::fusedF0nHarSourceFile, MLComputeUnits::cpuOnly},
      {&Names::decoderPreFile, MLComputeUnits::cpuAndNeuralEngine},
      {&Names::decoderUpsampleFile, MLComputeUnits::cpuOnly},
  }};
  for (const auto& [name, units] : table) {
    if (*name == bundle) return units;
  }
  return MLComputeUnits::all;  // the bucket bundles
}

// For example, stem "x" and bucket 128 give "x_t128.mlmodelc".
std::string bucketFile(const std::string& stem, int bucket) {
  return stem + "_t" + std::to_string(bucket) + ".mlmodelc";
}

}  // namespace

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<Path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2ModelStore::~StyleTTS2ModelStore() = default;

// cpuOnly wins over the table. A request for cpuAndGPU, by contrast, changes nothing: the text
// encoder still gets cpuOnly and BERT still gets all.
MLComputeUnits StyleTTS2ModelStore::unitsFor(const std::string& bundle, MLComputeUnits requested) {
  return requested == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : fixedUnits(bundle);
}

// Takes no lock itself; both callers already hold mutex_, which is not recursive, so locking here
// would deadlock.
StyleTTS2ModelStore::Model StyleTTS2ModelStore::loadBundle(const Path& folder,
                                                           const std::string& name) const {
  const auto url = folder / name;
  // Checked before loading so that an absent bundle is reported as modelFileNotFound and not as
  // corruptedModel, which covers every standard exception from the load below.
  if (!FileManager::itemExists(url)) throw StyleTTS2Error::modelFileNotFound(name);
  Model model;
  try {
    model = ModelLoading::load(url, unitsFor(name, computeUnits_));
  } catch (const std::exception& error) {
    throw StyleTTS2Error::corruptedModel(name, errorDescription(error));
  }
  logger().info("Loaded " + name);
  return model;
}

void StyleTTS2ModelStore::loadIfNeeded() {
  {
    // The inner scope ends this lock before the download and before the second lock_guard below,
    // which would otherwise deadlock on the same mutex.
    std::lock_guard lock(mutex_);
    if (textEncoder_) return;
  }
  // The download runs without the lock: calls for what is loaded go on meanwhile.
  const auto folder = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
  std::lock_guard lock(mutex_);
  // Another first call may have loaded while this one downloaded: loading again would only
  // replace its models with copies.
  if (textEncoder_) return;
  // Kept for bucketed() and repoDir(), which throw notInitialized while it is empty.
  repoDirectory_ = folder;
  logger().info("Loading StyleTTS2 CoreML models from " + repoDirectory_->string() + "\u2026");
  const auto started = std::chrono::steady_clock::now();
  // Pairs each bundle name with the member that receives it. The lock is held through all eight
  // loads, so a getter called meanwhile waits for them.
  const std::array<std::pair<const std::string*, Model*>, 8> order = {{
      {&Names::textEncoderFile, &textEncoder_},
      {&Names::bertFile, &bert_},
      {&Names::refEncoderFile, &refEncoder_},
      {&Names::fusedDiffusionSamplerFile, &sampler_},
      {&Names::durationPredictorFile, &durationPredictor_},
      {&Names::fusedF0nHarSourceFile, &f0nHarSource_},
      {&Names::decoderPreFile, &decoderPre_},
      {&Names::decoderUpsampleFile, &decoderUpsample_},
  }};
  for (const auto& [name, member] : order) *member = loadBundle(folder, *name);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  logger().info(std::string("StyleTTS2 default models loaded in ") + elapsed + "s");
}

// Returns a copy of the shared pointer, so a caller's model outlives a later unload(). Callers
// hold mutex_ while the member is read.
StyleTTS2ModelStore::Model StyleTTS2ModelStore::require(const Model& model) const {
  if (!model) throw StyleTTS2Error::notInitialized();
  return model;
}

#define STYLETTS2_GETTER(name, member)                           \
  StyleTTS2ModelStore::Model StyleTTS2ModelStore::name() const { \
    std::lock_guard lock(mutex_);                                \
    return require(member);                                      \
  }
STYLETTS2_GETTER(textEncoder, textEncoder_)
STYLETTS2_GETTER(bert, bert_)
STYLETTS2_GETTER(refEncoder, refEncoder_)
STYLETTS2_GETTER(fusedDiffusionSampler, sampler_)
STYLETTS2_GETTER(durationPredictor, durationPredictor_)
STYLETTS2_GETTER(fusedF0nHarSource, f0nHarSource_)
STYLETTS2_GETTER(decoderPre, decoderPre_)
STYLETTS2_GETTER(decoderUpsample, decoderUpsample_)
#undef STYLETTS2_GETTER

int StyleTTS2ModelStore::resolveBucket(std::int64_t tokenCount) {
  // Takes the first size that fits, which is the smallest only while bucketTokenSizes is in
  // ascending order. With 64, 128 and 256, a count of 65 gives 128, 256 gives 256, and 257 throws.
  for (int size : StyleTTS2Constants::bucketTokenSizes) {
    if (size >= tokenCount) return size;
  }
  throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bucketed(Stage stage, std::int64_t tokenCount) {
  const bool isBert = stage == Stage::bert;
  // Only the map is chosen here; its contents are read and changed under the lock.
  auto& loaded = isBert ? bucketBert_ : bucketSampler_;
  int bucket = 0;
  Path folder;
  {
    std::lock_guard lock(mutex_);
    // Short inputs never touch the bucket maps; they share the default model that loadIfNeeded()
    // loaded.
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens)
      return require(isBert ? bert_ : sampler_);
    bucket = resolveBucket(tokenCount);
    if (auto found = loaded.find(bucket); found != loaded.end()) return found->second;
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    // Copied so that the path can be used after the lock is released.
    folder = *repoDirectory_;
  }
  // The download runs without the lock: calls for loaded models and buckets go on meanwhile.
  StyleTTS2ResourceDownloader::ensureBucket(bucket, folder);
  std::lock_guard lock(mutex_);
  // Another thread may have loaded the same bucket during the download; its model is then shared
  // instead of loading a second one.
  if (auto found = loaded.find(bucket); found != loaded.end()) return found->second;
  auto model =
      loadBundle(folder, bucketFile(isBert ? Names::bert : Names::fusedDiffusionSampler, bucket));
  // Stored only after a successful load: if loadBundle() throws, the map has no entry and the next
  // call tries again.
  loaded[bucket] = model;
  return model;
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::bertModel(std::int64_t tokenCount) {
  return bucketed(Stage::bert, tokenCount);
}

StyleTTS2ModelStore::Model StyleTTS2ModelStore::samplerModel(std::int64_t tokenCount) {
  return bucketed(Stage::sampler, tokenCount);
}

StyleTTS2ModelStore::Path StyleTTS2ModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
  return *repoDirectory_;
}

// With the text encoder gone, the next loadIfNeeded() loads again. The folder is kept, so a bucket
// model can be loaded even before that, while the getters throw notInitialized.
void StyleTTS2ModelStore::unload() {
  std::lock_guard lock(mutex_);
  for (auto* member : {&textEncoder_, &bert_, &refEncoder_, &sampler_, &durationPredictor_,
                       &f0nHarSource_, &decoderPre_, &decoderUpsample_})
    member->reset();
  bucketBert_.clear();
  bucketSampler_.clear();
}

}  // namespace drovan
