/*
 * Obtains one enhancer model and runs signals through it. Each constructor checks the
 * configuration and leaves the model in `model_`; streams then take a shared reference to it.
 * Whole-signal calls end in the two-span `process`, which makes a stream, enhances, flushes and
 * joins the results.
 */
#include "VAD/LocalVqe/LocalVqeManager.h"

#include <chrono>
#include <cstdio>

#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelLocations.h"
#include "foundation/FileManager.h"

namespace drovan {

LocalVqeManager::LocalVqeManager(LocalVqeConfig config,
                                 const DownloadProgressHandler& progressHandler)
    : config_(config) {
  // Runs first so that an invalid variant or chunk fails before anything is downloaded.
  config_.validate();
  const auto start = std::chrono::steady_clock::now();
  const auto file = ModelNames::LocalVQE::modelFile(config_.variant, config_.chunk);
  const auto variant = ModelNames::LocalVQE::variantKey(config_.variant, config_.chunk);
  const auto directory = ModelLocations::modelsRoot();
  auto models = ModelHub::loadModels(Repo::localVqe, {file}, directory, config_.computeUnits,
                                     variant, DownloadConfig::defaultConfig(), progressHandler);
  auto found = models.find(file);
  // The result is keyed by file name; an absent entry and a null model are treated alike.
  if (found == models.end() || !found->second) {
    throw LocalVqeError::modelLoadingFailed(file + " missing after download");
  }
  model_ = found->second;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  logger_.info("LocalVQE " + rawValue(config_.variant) + "/" + rawValue(config_.chunk) +
               " loaded in " + text + "s");
}

LocalVqeManager::LocalVqeManager(LocalVqeConfig config, const std::filesystem::path& modelDirectory)
    : config_(config) {
  config_.validate();
  const auto path =
      modelDirectory / ModelNames::LocalVQE::modelFile(config_.variant, config_.chunk);
  // Loading failures of either kind become a LocalVqeError that names the path. The platform
  // handler stands first so that its own description is used even if the error is also a
  // std::exception.
  try {
    model_ = ModelLoading::load(path, config_.computeUnits);
  } catch (const platform::Error& error) {
    throw LocalVqeError::modelLoadingFailed(path.string() + ": " + error.description());
  } catch (const std::exception& error) {
    throw LocalVqeError::modelLoadingFailed(path.string() + ": " + error.what());
  }
}

// A null model is accepted here; `isAvailable` then returns false and `makeStream` throws
// notInitialized.
LocalVqeManager::LocalVqeManager(LocalVqeConfig config, std::shared_ptr<coreml::MLModel> model)
    : config_(config), model_(std::move(model)) {
  config_.validate();
}

bool LocalVqeManager::isAvailable() const { return currentModel() != nullptr; }

std::shared_ptr<coreml::MLModel> LocalVqeManager::currentModel() const {
  // The returned copy keeps the model alive after the lock is released.
  std::lock_guard lock(mutex_);
  return model_;
}

std::unique_ptr<LocalVqeStream> LocalVqeManager::makeStream() {
  auto model = currentModel();
  if (!model) throw LocalVqeError::notInitialized();
  // The chunk in the configuration sets the samples per model call, so it must match the model
  // supplied.
  return std::make_unique<LocalVqeStream>(std::move(model), samplesPerCall(config_.chunk));
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic,
                                            std::span<const float> reference) {
  // Each call runs its own stream, so calls on one manager do not interfere.
  auto stream = makeStream();
  auto result = stream->enhance(mic, reference);
  // Must follow `enhance`, because the flushed samples are appended as the end of the signal.
  auto tail = stream->flush();
  result.insert(result.end(), tail.begin(), tail.end());
  return result;
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic) {
  // With no reference, silence of the same length stands in for it.
  const std::vector<float> zeros(mic.size(), 0.0f);
  return process(mic, zeros);
}

std::vector<float> LocalVqeManager::process(
    const std::filesystem::path& micURL, const std::optional<std::filesystem::path>& referenceURL) {
  const auto mic = audioConverter_.resampleAudioFile(micURL);
  auto reference =
      referenceURL ? audioConverter_.resampleAudioFile(*referenceURL) : std::vector<float>{};
  // Fits the reference to the microphone's length: for 16000 microphone samples, a reference of
  // 12000 gains 4000 zeros and a longer one is cut. A missing reference becomes all zeros. The
  // span overload does no such fitting.
  reference.resize(mic.size(), 0.0f);
  return process(mic, reference);
}

}  // namespace drovan
