// Decoding one window with a decoder state of its own: the pool task, the dual-decode
// windows and (through decodeSamples) the seam-gap probes.
#include <algorithm>
#include <cstdio>

#include "Parakeet/AsrManager.h"
#include "Parakeet/ChunkProcessor.h"
#include "Parakeet/ChunkProcessorDecode.h"
#include "TDT/TdtDecoderState.h"
#include "Types/ASRError.h"

namespace drovan {
namespace chunkdecode {

AsrManager::InferenceResult decodeSamples(AsrManager& worker, std::vector<float>& samples,
                                          const DecodeRequest& request) {
  const auto n = static_cast<int>(samples.size());
  if (static_cast<int>(samples.size()) < request.paddedLength)
    samples.resize(static_cast<std::size_t>(request.paddedLength), 0.0f);

  TdtDecoderState state = TdtDecoderState::make(request.decoderLayers);
  const auto models = worker.asrModels();
  std::optional<TdtDecoderState> snapshot;
  if (models && AsrModelVersions::isV3Family(models->version) &&
      AsrManager::hasRecoverableSpeech(samples, n))
    snapshot = TdtDecoderState::copying(state);

  auto run = [&](AsrManager::InferenceLengthPolicy policy, TdtDecoderState& decoderState) {
    return worker.runInference(samples, n, request.frameCount, policy, decoderState,
                               request.decodeStartFrame, request.isLastChunk,
                               request.globalFrameOffset, request.language,
                               request.windowStartFrame, request.decodeStartOverride);
  };
  auto result = run(AsrManager::InferenceLengthPolicy{}, state);
  if (result.hypothesis.ySequence.empty() && result.hypothesis.suppressedTokens.empty() &&
      snapshot) {
    for (const auto& policy : AsrManager::InferenceLengthPolicy::recoveryOrder()) {
      TdtDecoderState attemptState = TdtDecoderState::copying(*snapshot);
      auto attempt = run(policy, attemptState);
      if (!AsrManager::isAcceptableRecovery(attempt.hypothesis)) continue;
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.2f",
                    n / static_cast<double>(ChunkProcessor::sampleRate));
      worker.logger().info(
          "Empty decode of " + std::string(seconds) + " s of speech recovered with the " +
          policy.description() +
          " length policy: " + std::to_string(attempt.hypothesis.ySequence.size()) + " tokens");
      return attempt;
    }
  }
  return result;
}

}  // namespace chunkdecode

ChunkProcessor::Tokens ChunkProcessor::makeTimedTokens(const std::vector<int>& tokens,
                                                       const std::vector<int>& timestamps,
                                                       const std::vector<float>& confidences,
                                                       const std::vector<int>& durations) {
  const std::size_t n =
      std::min({tokens.size(), timestamps.size(), confidences.size(), durations.size()});
  Tokens out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({tokens[i], timestamps[i], confidences[i], durations[i]});
  return out;
}

ChunkProcessor::Tokens ChunkProcessor::alignedTokens(const TdtHypothesis& h,
                                                     int encoderSequenceLength) {
  if (h.ySequence.empty() || encoderSequenceLength == 0) return {};
  if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size())
    throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
  const std::vector<int> durations = h.tokenDurations.size() == h.ySequence.size()
                                         ? h.tokenDurations
                                         : std::vector<int>(h.ySequence.size(), 0);
  return makeTimedTokens(h.ySequence, h.timestamps, h.tokenConfidences, durations);
}

ChunkProcessor::TaskResult ChunkProcessor::decodePlannedWindow(
    const PlannedWindow& window, std::vector<float> samples, AsrManager& worker, int workerIndex,
    int decoderLayers, int maxModelSamples, std::optional<Language> language) {
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n == 0) return {window.index, {}, workerIndex};

  chunkdecode::DecodeRequest request;
  request.paddedLength = maxModelSamples;
  request.decoderLayers = decoderLayers;
  // Frames are counted from the first sample read, so that the decoder's frames map to the
  // signal's frames whatever prefix the window carries, and every frame holding audio is
  // decoded (the context frames are skipped by the start frame instead).
  request.frameCount = static_cast<int>((n + samplesPerFrame - 1) / samplesPerFrame);
  request.decodeStartFrame = static_cast<int>(window.contextSamples / samplesPerFrame);
  request.globalFrameOffset = static_cast<int>(window.readStart() / samplesPerFrame);
  if (window.warmupSamples > 0) {
    request.windowStartFrame = static_cast<int>(window.start / samplesPerFrame);
    request.decodeStartOverride = 0;
  }
  request.isLastChunk = window.isLastChunk;
  request.language = language;
  const auto result = chunkdecode::decodeSamples(worker, samples, request);
  return {window.index, alignedTokens(result.hypothesis, result.encoderSequenceLength),
          workerIndex};
}

ChunkProcessor::Tokens ChunkProcessor::decodeWindowTokens(
    std::int64_t start, std::int64_t chunkSamples, std::int64_t contextSamples,
    std::int64_t speechEnd, AsrManager& worker, int decoderLayers, int paddedLength,
    std::optional<Language> language) const {
  const auto bounds = windowBounds(start, chunkSamples, contextSamples, speechEnd);
  if (!bounds) return {};
  std::vector<float> samples = readSamples(bounds->readStart, bounds->end - bounds->readStart);
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n == 0) return {};

  chunkdecode::DecodeRequest request;
  request.paddedLength = paddedLength;
  request.decoderLayers = decoderLayers;
  request.frameCount = static_cast<int>((n + samplesPerFrame - 1) / samplesPerFrame);
  request.decodeStartFrame = 0;
  request.globalFrameOffset = static_cast<int>(bounds->readStart / samplesPerFrame);
  if (bounds->contextSamples > 0) {
    request.windowStartFrame = static_cast<int>(start / samplesPerFrame);
    request.decodeStartOverride = 0;
  }
  request.isLastChunk = bounds->isLastChunk;
  request.language = language;
  const auto result = chunkdecode::decodeSamples(worker, samples, request);
  return alignedTokens(result.hypothesis, result.encoderSequenceLength);
}

}  // namespace drovan
