/*
 * Serves Nano synthesis from one lazily loaded model set whose output capacity is fixed at
 * construction. Initialization and synthesis share a mutex and a load routine that runs with it
 * held, and a load or synthesis in progress blocks the other calls that lock it. Each request
 * wraps the stored models in a temporary synthesizer, logs the timings and moves the samples to
 * the caller.
 */
#include "TTS/Chatterbox/ChatterboxNanoManager.h"

#include <utility>

#include "Shared/Logging/AppLogger.h"
#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/ChatterboxManager.h"

namespace drovan {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("ChatterboxNanoManager");
  return instance;
}

}  // namespace

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity)
    : outputCapacity_(outputCapacity) {}

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity,
                                             Options options)
    : outputCapacity_(outputCapacity), options_(std::move(options)) {}

bool ChatterboxNanoManager::isInitialized() const {
  std::lock_guard lock(mutex_);
  return models_.has_value();
}

void ChatterboxNanoManager::initialize(const DownloadProgressHandler& progressHandler) {
  std::lock_guard lock(mutex_);
  initializeLocked(progressHandler);
}

// Call with mutex_ held. A repeated call returns at once and its handler is not used; a throwing
// load leaves models_ empty for the next attempt.
void ChatterboxNanoManager::initializeLocked(const DownloadProgressHandler& progressHandler) {
  if (models_) return;
  models_ = ChatterboxNanoModels::load(options_.directory, outputCapacity_, progressHandler);
  logger().info("Chatterbox Nano models ready (" +
                std::string(ChatterboxNanoOutputCapacities::rawValue(outputCapacity_)) +
                " capacity)");
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(const std::string& text,
                                                               float temperature, int topK,
                                                               float topP, float repetitionPenalty,
                                                               std::uint64_t seed) {
  std::lock_guard lock(mutex_);
  // The implicit load reports no progress, since it passes an empty handler.
  if (!models_) initializeLocked({});
  if (!models_) throw ChatterboxError::processingFailed("models unavailable");
  // Built anew per call from the stored models; a geometry in the options replaces the sizes the
  // one-argument constructor would use.
  const ChatterboxNanoSynthesizer synthesizer =
      options_.geometry ? ChatterboxNanoSynthesizer(*models_, *options_.geometry)
                        : ChatterboxNanoSynthesizer(*models_);
  auto result = synthesizer.synthesize(text, {temperature, topK, topP, repetitionPenalty, seed});
  // Reads samples.size() for the duration, so it must stay ahead of the move in the return.
  logger().info(ChatterboxManager::timingLine(result));
  return {std::move(result.samples), ChatterboxNanoConstants::sampleRate};
}

}  // namespace drovan
