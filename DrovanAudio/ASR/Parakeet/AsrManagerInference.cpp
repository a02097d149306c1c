// The manager's inference operations: each runs on the loaded runner under the lock.
#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ParakeetRunner.h"
#include "ASR/Types/ASRError.h"

namespace drovan {

namespace {

// The manager's recovery line gives the window's seconds to one place.
constexpr int recoverySecondsDecimals = 1;

// Collects the arguments of the public entries into one value for the runner. samples is a view
// that owns nothing, so the caller's buffer must stay alive and unchanged until the decode has
// returned.
DecodeRequest requestOf(std::span<const float> samples, std::optional<int> actualLength,
                        std::optional<int> actualFrames, InferenceLengthPolicy lengthPolicy,
                        int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                        std::optional<Language> language, std::optional<int> emitFromFrame,
                        std::optional<int> startFrameOverride) {
  DecodeRequest request;
  request.samples = samples;
  request.actualLength = actualLength;
  request.actualFrames = actualFrames;
  request.lengthPolicy = lengthPolicy;
  request.contextFrameAdjustment = contextFrameAdjustment;
  request.isLastChunk = isLastChunk;
  request.globalFrameOffset = globalFrameOffset;
  request.language = language;
  request.emitFromFrame = emitFromFrame;
  request.startFrameOverride = startFrameOverride;
  return request;
}

}  // namespace

// Forwards to a rule held by the runner's class. It touches no member of the manager, so it takes
// no lock and works before a model is loaded.
bool AsrManager::hasRecoverableSpeech(std::span<const float> samples, std::int64_t actualLength) {
  return ParakeetRunner::hasRecoverableSpeech(samples, actualLength);
}

// Another stateless rule of the runner's class, also usable without the lock.
bool AsrManager::isAcceptableRecovery(const TdtHypothesis& hypothesis) {
  return ParakeetRunner::isAcceptableRecovery(hypothesis);
}

// The samples come in by value and are moved on to the runner. A caller that moves its vector in
// pays for no copy here, while one that still needs the original must pass a copy.
std::pair<std::vector<float>, int> AsrManager::padToEncoderFrames(std::vector<float> samples,
                                                                  bool enabled) {
  return ParakeetRunner::padToEncoderFrames(std::move(samples), enabled);
}

std::shared_ptr<coreml::MLFeatureProvider> AsrManager::makeEncoderInput(
    const coreml::MLModel& encoder,
    const std::shared_ptr<coreml::MLFeatureProvider>& preprocessorOutput,
    const std::shared_ptr<coreml::MLFeatureProvider>& preprocessorInput) {
  return ParakeetRunner::makeEncoderInput(encoder, preprocessorOutput, preprocessorInput);
}

std::shared_ptr<coreml::MLFeatureProvider> AsrManager::sliceMel(
    const std::shared_ptr<coreml::MLFeatureProvider>& input, int frames) {
  return ParakeetRunner::sliceMel(input, frames);
}

std::shared_ptr<coreml::MLFeatureProvider> AsrManager::withFullMelLength(
    const std::shared_ptr<coreml::MLFeatureProvider>& input) {
  return ParakeetRunner::withFullMelLength(input);
}

// The caller must already hold mutex_, because this method does not take it.
// runInferenceRecoveringEmptyDecode and transcribeSamples both lock before they get here. session_
// is dereferenced, so it must be set by then.
AsrManager::InferenceResult AsrManager::recoverEmptyDecodeLocked(const DecodeRequest& request,
                                                                 TdtDecoderState& decoderState) {
  return loadedRunner().decodeRecoveringEmptyDecode(request, decoderState, *session_,
                                                    recoverySecondsDecimals);
}

AsrManager::InferenceResult AsrManager::runInference(
    std::span<const float> samples, std::optional<int> actualLength,
    std::optional<int> actualFrames, InferenceLengthPolicy lengthPolicy,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
    int globalFrameOffset, std::optional<Language> language, std::optional<int> emitFromFrame,
    std::optional<int> startFrameOverride) {
  // Held for the whole decode, not just for the lookup of the runner, so two calls on one manager
  // run one after the other on the shared session.
  std::lock_guard lock(mutex_);
  return loadedRunner().decode(
      requestOf(samples, actualLength, actualFrames, lengthPolicy, contextFrameAdjustment,
                isLastChunk, globalFrameOffset, language, emitFromFrame, startFrameOverride),
      decoderState, *session_);
}

// Differs from runInference in two ways: it goes through the recovering decode, and it offers no
// length policy, so a default-constructed one is used.
AsrManager::InferenceResult AsrManager::runInferenceRecoveringEmptyDecode(
    std::span<const float> samples, std::optional<int> actualLength,
    std::optional<int> actualFrames, TdtDecoderState& decoderState, int contextFrameAdjustment,
    bool isLastChunk, int globalFrameOffset, std::optional<Language> language,
    std::optional<int> emitFromFrame, std::optional<int> startFrameOverride) {
  std::lock_guard lock(mutex_);
  // The request is a temporary, but it lives until the full return expression has been evaluated,
  // so the reference stays valid for the whole decode.
  return recoverEmptyDecodeLocked(
      requestOf(samples, actualLength, actualFrames, InferenceLengthPolicy{},
                contextFrameAdjustment, isLastChunk, globalFrameOffset, language, emitFromFrame,
                startFrameOverride),
      decoderState);
}

}  // namespace drovan
