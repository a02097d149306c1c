/*
 * Loads the models on first use and runs syntheses one at a time under a single mutex. Both public
 * paths take the lock and then share one load routine that expects it to be held. The lock stays
 * held through the whole load or synthesis, so even the readiness query waits for them.
 */
#include "TTS/Chatterbox/ChatterboxManager.h"

#include <cstdio>
#include <utility>

#include "Shared/Logging/AppLogger.h"
#include "TTS/Chatterbox/ChatterboxError.h"

namespace drovan {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("ChatterboxManager");
  return instance;
}

// The cast drops the fraction: 0.0129 s becomes 12, not 13.
long long milliseconds(double seconds) { return static_cast<long long>(seconds * 1000); }

}  // namespace

ChatterboxManager::ChatterboxManager() = default;

ChatterboxManager::ChatterboxManager(Options options) : options_(std::move(options)) {}

bool ChatterboxManager::isInitialized() const {
  std::lock_guard lock(mutex_);
  return models_.has_value();
}

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler) {
  std::lock_guard lock(mutex_);
  initializeLocked(progressHandler);
}

// The caller must already hold mutex_, which is not recursive, so locking here would break.
// models_ is assigned only after load returns, so a throw leaves it empty and a later call tries
// again.
void ChatterboxManager::initializeLocked(const DownloadProgressHandler& progressHandler) {
  if (models_) return;
  models_ = ChatterboxModels::load(options_.directory, progressHandler);
  logger().info("Chatterbox Multilingual models ready");
}

std::string ChatterboxManager::timingLine(const ChatterboxSynthesizer::Result& result) {
  char duration[32], perToken[32];
  std::snprintf(duration, sizeof duration, "%.2f",
                static_cast<double>(result.samples.size()) / ChatterboxConstants::sampleRate);
  // At least one step is assumed so the division below stays defined when nothing was decoded; 0.5
  // s over 20 steps prints 25.0 ms/token.
  const int steps = result.decodeSteps > 1 ? result.decodeSteps : 1;
  std::snprintf(perToken, sizeof perToken, "%.1f", result.decodeSeconds * 1000 / steps);
  return std::string("Synthesized ") + duration + "s (" + std::to_string(result.tokenCount) +
         " tokens): prefill " + std::to_string(milliseconds(result.prefillSeconds)) +
         "ms, decode " + perToken + "ms/token, flow " +
         std::to_string(milliseconds(result.flowSeconds)) + "ms, vocoder " +
         std::to_string(milliseconds(result.vocoderSeconds)) + "ms";
}

ChatterboxManager::Audio ChatterboxManager::synthesize(const std::string& text,
                                                       const std::string& language, float cfgWeight,
                                                       float temperature, float repetitionPenalty,
                                                       float minP, float topP, std::uint64_t seed) {
  std::lock_guard lock(mutex_);
  // A load started from here has an empty progress handler; callers who want progress must call
  // initialize first.
  if (!models_) initializeLocked({});
  if (!models_) throw ChatterboxError::processingFailed("models unavailable");
  const ChatterboxSynthesizer synthesizer(*models_, options_.geometry);
  auto result = synthesizer.synthesize(
      text, language, {cfgWeight, temperature, repetitionPenalty, minP, topP, seed});
  // Must come before the move below, because the logged duration is computed from samples.size():
  // 36000 samples at 24 kHz print "1.50".
  logger().info(timingLine(result));
  return {std::move(result.samples), ChatterboxConstants::sampleRate};
}

}  // namespace drovan
