#include "TTS/Kokoro/KokoroAneModelStore.h"

#include <chrono>
#include <cstdio>

#include "TTS/Kokoro/KokoroAneError.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace {

coreml::MLComputeUnits unitsFor(const KokoroAneComputeUnits& units, KokoroAneStage stage) {
  switch (stage) {
    case KokoroAneStage::albert:
      return units.albert;
    case KokoroAneStage::postAlbert:
      return units.postAlbert;
    case KokoroAneStage::alignment:
      return units.alignment;
    case KokoroAneStage::prosody:
      return units.prosody;
    case KokoroAneStage::noise:
      return units.noise;
    case KokoroAneStage::vocoder:
      return units.vocoder;
    case KokoroAneStage::tail:
      break;
  }
  return units.tail;
}

std::string formatted(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

KokoroAneModelStore::KokoroAneModelStore(std::optional<std::filesystem::path> directory,
                                         KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant, KokoroAneVersion version,
                                         KokoroAneResources resources)
    : logger_("KokoroAneModelStore"),
      version_(version),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant),
      resources_(std::move(resources)) {}

bool KokoroAneModelStore::isLoadedLocked() const {
  return vocab_ && version_ == KokoroAneVersion::legacy &&
         models_.size() == KokoroAneStages::allCases.size();
}

bool KokoroAneModelStore::isLoaded() const {
  std::lock_guard lock(mutex_);
  return isLoadedLocked();
}

void KokoroAneModelStore::loadIfNeeded() {
  std::promise<void> promise;
  Loading loading;
  std::shared_future<void> running;
  {
    std::lock_guard lock(mutex_);
    if (isLoadedLocked()) return;
    if (loading_) {
      running = loading_->done;
    } else {
      loading = Loading{promise.get_future().share(), platform::CancellationToken()};
      loading_ = loading;
    }
  }
  if (running.valid()) {
    running.get();  // the load another caller runs; its error is ours too
    return;
  }
  try {
    ensureAssets(loading.token);
    promise.set_value();
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
  {
    std::lock_guard lock(mutex_);
    loading_.reset();
  }
  loading.done.get();
}

void KokoroAneModelStore::ensureAssets(const platform::CancellationToken& token) {
  if (version_ != KokoroAneVersion::legacy) {
    throw KokoroAneError::modelNotLoaded("v3 pipeline (not available in this build)");
  }
  const auto folder = resources_.ensureModels(variant_, directory_, token);
  logger_.info("Loading 7 KokoroAne CoreML models from " + folder.string() + "...");
  const auto started = std::chrono::steady_clock::now();
  std::map<KokoroAneStage, std::shared_ptr<coreml::MLModel>> models;
  for (auto stage : KokoroAneStages::allCases) {
    const std::string bundleName(KokoroAneStages::bundleName(stage));
    const auto bundle = folder / bundleName;
    if (!foundation::FileManager::itemExists(bundle))
      throw KokoroAneError::modelNotLoaded(bundleName);
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = unitsFor(computeUnits_, stage);
    configuration->allowLowPrecisionAccumulationOnGPU = true;
    const auto stageStarted = std::chrono::steady_clock::now();
    models[stage] = coreml::MLModel::load(bundle, configuration);
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - stageStarted;
    logger_.info("  loaded " + bundleName + " in " + formatted("%.0f", took.count()) + " ms");
  }
  const std::chrono::duration<double> total = std::chrono::steady_clock::now() - started;
  logger_.info("All 7 KokoroAne models loaded in " + formatted("%.2f", total.count()) + "s");
  auto vocab = KokoroAneVocab::load(folder / "vocab.json");
  logger_.info("Loaded vocab (" + std::to_string(vocab.map().size()) + " entries)");
  {
    // Checked under the lock so that a cleanup() either comes first and wins, or after.
    std::lock_guard lock(mutex_);
    token.checkCancellation();
    models_ = std::move(models);
    vocab_ = std::move(vocab);
    repoDirectory_ = folder;
  }
  voicePack(KokoroAneVariants::defaultVoice(variant_));
}

std::shared_ptr<coreml::MLModel> KokoroAneModelStore::model(KokoroAneStage stage) const {
  std::lock_guard lock(mutex_);
  auto it = models_.find(stage);
  if (it == models_.end()) {
    throw KokoroAneError::modelNotLoaded(std::string(KokoroAneStages::bundleName(stage)));
  }
  return it->second;
}

KokoroAneVocab KokoroAneModelStore::vocabulary() const {
  std::lock_guard lock(mutex_);
  if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
  return *vocab_;
}

std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name) {
  std::filesystem::path repoDirectory;
  {
    std::lock_guard lock(mutex_);
    if (auto it = voicePacks_.find(name); it != voicePacks_.end()) return it->second;
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
    repoDirectory = *repoDirectory_;
  }
  const auto file = resources_.ensureVoicePack(name, repoDirectory, variant_);
  auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
  {
    std::lock_guard lock(mutex_);
    // A cleanup() meanwhile dropped the folder this pack came from: keep nothing.
    if (repoDirectory_ == repoDirectory) voicePacks_[name] = pack;
  }
  logger_.info("Loaded voice pack '" + name + "'");
  return pack;
}

void KokoroAneModelStore::cleanup() {
  std::lock_guard lock(mutex_);
  if (loading_) loading_->token.cancel();
  models_.clear();
  voicePacks_.clear();
  vocab_.reset();
  repoDirectory_.reset();
}

}  // namespace drovan
