/*
 * Holds the model loading choices and geometry checks for the unified recognizers. Compute units
 * are chosen here, with int8 encoders kept off the setting that allows all units, and load
 * failures pass on to the caller. The geometry checks bound each factor before any product of them
 * is formed, so their order matters.
 */
#include "ASR/Streaming/Unified/UnifiedModelLoading.h"

#include <string>

#include "ASR/CustomVocabulary/VocabularyBoostingSession.h"
#include "ASR/Streaming/StreamingArrays.h"
#include "ASR/Streaming/Unified/UnifiedConfig.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ML/ModelLoading.h"
#include "Shared/ModelHub/DownloadConfig.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelConfiguration.h"
#include "coreml/MLMultiArray.h"
#include "foundation/FileManager.h"
#include "platform/Error.h"

namespace drovan::unified {

namespace {

// A platform error carries its own description; any other exception falls back to what().
std::string describe(const std::exception& error) {
  if (const auto* platformError = dynamic_cast<const platform::Error*>(&error)) {
    return platformError->description();
  }
  return error.what();
}

// Large enough for any real geometry, small enough that no product of these overflows or
// asks for an absurd buffer.
constexpr std::int64_t kLargestCount = std::int64_t{1} << 20;
// Limits the window in samples, a product that may far exceed this even when each factor is within
// kLargestCount. At 16 kHz it is about 8388 s of audio.
constexpr std::int64_t kLargestWindow = std::int64_t{1} << 27;

bool within(std::int64_t value, std::int64_t low) { return value >= low && value <= kLargestCount; }

// Does not return, so the checks below need no return after calling it.
[[noreturn]] void unusable(const UnifiedConfig& config, const std::string& why) {
  throw ASRError::processingFailed("Unified configuration " + config.contextSuffix() + " at " +
                                   std::to_string(config.sampleRate) + " Hz with " +
                                   std::to_string(config.frameSamples) +
                                   "-sample frames cannot be used: " + why);
}

}  // namespace

std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration() {
  return ModelLoading::configuration(coreml::MLComputeUnits::cpuAndNeuralEngine,
                                     ModelLoading::GpuAccumulation::lowPrecision);
}

std::shared_ptr<coreml::MLModelConfiguration> cpuOnlyConfiguration() {
  return ModelLoading::configuration(coreml::MLComputeUnits::cpuOnly);
}

std::shared_ptr<coreml::MLModel> loadEncoder(
    const std::filesystem::path& path, UnifiedEncoderPrecision precision,
    const std::shared_ptr<coreml::MLModelConfiguration>& configuration, const AppLogger& logger) {
  auto chosen = configuration;
  // Only the setting for all units is replaced; an int8 encoder asked to run on the CPU alone
  // keeps that. The replacement is built from the compute units alone, so other settings of the
  // caller's configuration do not carry over. The configuration is dereferenced here for int8 and
  // must not be null.
  if (precision == UnifiedEncoderPrecision::int8 &&
      configuration->computeUnits == coreml::MLComputeUnits::all) {
    chosen = ModelLoading::configuration(coreml::MLComputeUnits::cpuAndNeuralEngine);
  }
  try {
    return ModelLoading::load(path, chosen);
  } catch (const std::exception& error) {
    if (precision == UnifiedEncoderPrecision::int8) {
      logger.error(
          "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot "
          "build an execution plan on any compute unit even from an intact download \u2014 retry "
          "with encoderPrecision: .fp16. Underlying error: " +
          describe(error));
    }
    // Rethrows the original exception with its type intact, so the log entry changes nothing for
    // the caller.
    throw;
  }
}

std::shared_ptr<coreml::MLMultiArray> promptIdArray(const UnifiedModelFamily& family) {
  const auto prompt = family.promptId();
  // A null result makes UnifiedEncoderFeatureProvider leave "prompt_id" out of its names.
  return prompt ? streaming::int32Array({1}, *prompt) : nullptr;
}

DownloadConfig downloadConfig() { return DownloadConfig(1800.0, 1048576, 120.0, 4); }

void requireStreamingGeometry(const UnifiedConfig& config) {
  if (!within(config.sampleRate, 1) || !within(config.frameSamples, 1)) {
    unusable(config, "the sample rate and frame size must be positive");
  }
  if (!within(config.chunkFrames, 1) || !within(config.leftFrames, 0) ||
      !within(config.rightFrames, 0)) {
    unusable(config, "a window needs at least one chunk frame and no negative context");
  }
  // windowSamples is safe to compute only now: with every factor at most 2^20 it stays below 3 *
  // 2^40, well inside 64 bits.
  if (!within(config.melFeatures, 1) || config.windowSamples() > kLargestWindow) {
    unusable(config, "the window is too large");
  }
}

void requireBatchGeometry(const UnifiedConfig& config) {
  // The sample rate is bounded before it is multiplied by 15, so the product cannot overflow. At
  // 16000 Hz the longest frame accepted is 240000 samples.
  if (!within(config.sampleRate, 1) || !within(config.frameSamples, 1) ||
      config.frameSamples > 15 * config.sampleRate) {
    unusable(config, "15 s windows need a positive sample rate and a frame of at most 15 s");
  }
  if (!within(config.melFeatures, 1)) unusable(config, "the mel bins must be positive");
}

UnifiedVocabularyBoost::Rescorer sessionRescorer(
    std::shared_ptr<const VocabularyBoostingSession> session) {
  // The closure holds a share of the session, which therefore lives as long as the rescorer does.
  // The session must not be null, as each call dereferences it.
  return [session = std::move(session)](std::string_view text, std::span<const TokenTiming> timings,
                                        std::span<const float> audio) {
    return session->rescore(text, timings, audio);
  };
}

}  // namespace drovan::unified
