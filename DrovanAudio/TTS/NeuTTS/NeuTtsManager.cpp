/*
 * Keeps one set of loaded models behind a mutex and runs syntheses on it one at a time.
 * initialize() and synthesize() both take the lock and load through initializeLocked(). Each
 * synthesis wraps the models in a short-lived NeuTtsSynthesizer, logs its timings and moves the
 * samples out to the caller.
 */
#include "TTS/NeuTTS/NeuTtsManager.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "Shared/Logging/AppLogger.h"

namespace drovan {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("NeuTtsManager");
  return instance;
}

// Drops the fraction: 0.0129 s becomes 12.
long long milliseconds(double seconds) { return static_cast<long long>(seconds * 1000); }

}  // namespace

NeuTtsManager::NeuTtsManager() = default;

NeuTtsManager::NeuTtsManager(Options options) : options_(std::move(options)) {}

bool NeuTtsManager::isInitialized() const {
  // Shares the mutex with loading and synthesis, so this waits for a running one to end.
  std::lock_guard lock(mutex_);
  return models_.has_value();
}

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
  std::lock_guard lock(mutex_);
  initializeLocked(progressHandler);
}

// The caller must hold mutex_. It is not recursive, which is why synthesize() calls this and not
// initialize(). models_ is assigned only after downloadAndLoad() returns, so a throw leaves it
// empty.
void NeuTtsManager::initializeLocked(const DownloadProgressHandler& progressHandler) {
  if (models_) return;
  models_ = NeuTtsModels::downloadAndLoad(options_.directory, progressHandler);
  logger().info("NeuTTS-2E models ready");
}

std::string NeuTtsManager::timingLine(const NeuTtsSynthesizer::Result& result) {
  // For example, 48000 samples print as "2.00", and 1.5 s of decoding over 100 tokens as "15.0".
  // The max() keeps the division defined when no token was generated.
  char duration[32], perToken[32];
  std::snprintf(duration, sizeof duration, "%.2f",
                static_cast<double>(result.samples.size()) / NeuTtsConstants::sampleRate);
  std::snprintf(perToken, sizeof perToken, "%.1f",
                result.decodeSeconds * 1000 / std::max(result.generatedTokens, 1));
  return std::string("Synthesized ") + duration + "s (" + std::to_string(result.codeCount) +
         " codes): prefill " + std::to_string(milliseconds(result.prefillSeconds)) + "ms, decode " +
         perToken + "ms/token, codec " + std::to_string(milliseconds(result.codecSeconds)) + "ms";
}

NeuTtsManager::Audio NeuTtsManager::synthesize(const std::string& text, const std::string& speaker,
                                               const std::string& emotion, float temperature,
                                               int topK, std::uint64_t seed) {
  std::lock_guard lock(mutex_);
  if (!models_) initializeLocked({});
  const NeuTtsSynthesizer synthesizer(*models_);
  auto result = synthesizer.synthesize(text, speaker, emotion, temperature, topK, seed);
  // Must come before the return: timingLine() reads the size of the samples, which are moved out
  // there.
  logger().info(timingLine(result));
  return {std::move(result.samples), NeuTtsConstants::sampleRate};
}

}  // namespace drovan
