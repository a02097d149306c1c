/*
 * Runs the whole-file model one window at a time, from loading it to reading its speaker
 * probabilities. Both loaders end in the constructor, which allocates the two input arrays once;
 * runOffline then refills those arrays for each window and hands them to the model by name. The
 * arrays are shared between copies and are written even though runOffline is const, so a second
 * window may start only after the first has returned. The loaders keep the time they took, which
 * the object reports as its compilation duration.
 */
#include "Diarizer/Sortformer/OfflineSortformerModels.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ANEMemoryOptimizer.h"
#include "Shared/ML/FeatureArrays.h"
#include "Shared/ML/MLModelConfigurationUtils.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/ModelHub.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace drovan {
namespace fs = std::filesystem;
namespace {

// Built on first use, so it does not depend on the initialisation order of statics in other
// translation units.
const AppLogger& logger() {
  static const AppLogger instance("OfflineSortformerModels");
  return instance;
}

// The steady clock never jumps when the system time is adjusted, so a duration cannot come out
// negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string twoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace

// `main` must not be null: runOffline dereferences it without a check.
OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<coreml::MLModel> main,
                                                 double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  melArray_ = memoryOptimizer_->createAlignedArray(
      {1, config.melFeatures, config.windowMelFrames()}, coreml::MLMultiArrayDataType::float32);
  melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, coreml::MLMultiArrayDataType::int32);
}

// The frame count is the smallest of the window, the caller's count and what the span holds.
// 128000 values with validMelFrames = 1000 give min(3072, 1000, 1000) = 1000; a negative count
// becomes 0 and the window is all zeros.
std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) const {
  const std::int64_t window = config_.windowMelFrames();
  const std::int64_t bands = config_.melFeatures;
  // Never read past the frames the caller actually passed.
  const std::int64_t frames = std::min({window, std::max<std::int64_t>(validMelFrames, 0),
                                        static_cast<std::int64_t>(melTimeMajor.size()) / bands});
  auto* mel = static_cast<float*>(melArray_->dataPointer());
  const auto& strides = melArray_->strides();
  // Strides come from the array instead of being assumed, because an aligned array may pad its
  // rows. With strides 3072 and 1, band 2 of frame 10 is written at 2 × 3072 + 10 = 6154 and read
  // from 10 × 128 + 2 = 1282.
  const std::int64_t bandStride = strides[1];
  const std::int64_t frameStride = strides[2];
  for (std::int64_t j = 0; j < bands; ++j) {
    float* row = mel + j * bandStride;
    for (std::int64_t i = 0; i < frames; ++i) row[i * frameStride] = melTimeMajor[i * bands + j];
    // A short last window is zero-padded: nothing of the previous window leaks through.
    for (std::int64_t i = frames; i < window; ++i) row[i * frameStride] = 0.0f;
  }
  // The model is told the number of real frames, not the window size; otherwise the zero padding
  // would count as recording.
  const auto length = static_cast<std::int32_t>(frames);
  melLengthArray_->copyFromInt32(&length);
  const coreml::MLDictionaryFeatureProvider inputs(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
          {"mel", melArray_}, {"mel_length", melLengthArray_}});
  const auto outputs = mainModel_->prediction(inputs);
  const auto predictions = ml::arrayFeature(*outputs, "speaker_preds");
  // The element type is checked as well, so an output that is present but not float32 ends in the
  // same error as a missing one.
  if (!predictions || predictions->dataType() != coreml::MLMultiArrayDataType::float32) {
    throw SortformerError::inferenceFailed("Missing speaker_preds");
  }
  return predictions->toFloats();
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const fs::path& modelPath,
                                                      coreml::MLComputeUnits computeUnits) {
  const auto start = std::chrono::steady_clock::now();
  // The comparison is exact and case-sensitive; any other spelling takes the compile route.
  const bool compiled = modelPath.extension() == ".mlmodelc";
  // A package's compiled copy is private to this load: removed once the model is in memory.
  auto model =
      compiled ? ModelLoading::load(modelPath, computeUnits)
               : ModelLoading::compileAndLoad(modelPath, ModelLoading::configuration(computeUnits));
  // For an already compiled model this is load time alone; for a package it includes the
  // compilation.
  const double elapsed = secondsSince(start);
  logger().info("Loaded offline Sortformer model in " + twoDecimals(elapsed) +
                "s (computeUnits=" + std::to_string(static_cast<long>(computeUnits)) + ")");
  return OfflineSortformerModels(config, std::move(model), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<fs::path>& cacheDirectory,
    coreml::MLComputeUnits computeUnits, const DownloadProgressHandler& progressHandler) {
  // Taken before the hub call, so the reported duration includes any download as well as the load.
  const auto start = std::chrono::steady_clock::now();
  const fs::path directory =
      cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory());
  const std::string name = ModelNames::Sortformer::offlineBundle(config.precision);
  logger().info("Downloading offline Sortformer model: " + name + "...");
  // The bundle's path doubles as the variant: it is what the cache check looks for.
  auto models = ModelHub::loadModels(Repo::sortformer, {name}, directory, computeUnits, name,
                                     DownloadConfig::defaultConfig(), progressHandler);
  const auto found = models.find(name);
  // A missing entry and a null model are both refused here, which keeps the constructor's non-null
  // precondition.
  if (found == models.end() || !found->second) {
    throw SortformerError::modelLoadFailed(
        "Failed to load offline Sortformer model from HuggingFace");
  }
  const double elapsed = secondsSince(start);
  logger().info("Offline Sortformer model loaded from HuggingFace in " + twoDecimals(elapsed) +
                "s");
  return OfflineSortformerModels(config, found->second, elapsed);
}

}  // namespace drovan
