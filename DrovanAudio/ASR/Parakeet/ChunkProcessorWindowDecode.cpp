// Decoding one window with a decoder state of its own: the pool task, the dual-decode
// windows and (through decodeFreshWindow) the seam-gap probes.
#include <algorithm>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ChunkProcessor.h"
#include "ASR/Parakeet/ChunkProcessorDecode.h"
#include "ASR/TDT/TdtDecoderState.h"
#include "ASR/Types/ASRError.h"

namespace drovan {

namespace chunkdecode {

namespace {
// The window work's recovery line gives the window's seconds to two places.
constexpr int recoverySecondsDecimals = 2;
}  // namespace

// Runs one window with a decoder state made for this call, so no state carries over from another
// window. A short window is filled with zeros up to paddedLength in the caller's own vector, while
// actualLength keeps the count of real samples; a longer one is not cut.
InferenceResult decodeFreshWindow(ParakeetWorker& worker, std::vector<float>& samples,
                                  int paddedLength, int decoderLayers, DecodeRequest request) {
  const auto n = static_cast<int>(samples.size());
  if (n < paddedLength) samples.resize(static_cast<std::size_t>(paddedLength), 0.0f);
  // Set after the padding, because the resize can move the buffer and the request holds only a
  // view of it.
  request.samples = samples;
  request.actualLength = n;
  TdtDecoderState state = TdtDecoderState::make(decoderLayers);
  return worker.decodeRecoveringEmptyDecode(request, state, recoverySecondsDecimals);
}

// Builds a worker on the manager's runner and throws notInitialized when there is none.
ParakeetWorker workerOf(const AsrManager& manager) {
  auto runner = manager.runner();
  if (!runner) throw ASRError::notInitialized();
  return ParakeetWorker(std::move(runner));
}

}  // namespace chunkdecode

// Joins the lists index by index up to the shortest one, so a mismatch drops the surplus instead
// of failing; alignedTokens, by contrast, throws when the id, frame and confidence lists differ in
// length.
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
  return decodedTokens(h, encoderSequenceLength);
}

// Decodes one window whose samples have already been read. The window's index and the worker's
// index travel back with the tokens, also when there is no audio, so the result can be matched to
// its window and its worker.
ChunkProcessor::TaskResult ChunkProcessor::decodePlannedWindow(
    const PlannedWindow& window, std::vector<float> samples, ParakeetWorker& worker,
    int workerIndex, int decoderLayers, int maxModelSamples, std::optional<Language> language) {
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n == 0) return {window.index, {}, workerIndex};

  DecodeRequest request;
  // Frames are counted from the first sample read, so that the decoder's frames map to the
  // signal's frames whatever prefix the window carries, and every frame holding audio is
  // decoded (the context frames are skipped by the start frame instead).
  request.actualFrames = static_cast<int>((n + samplesPerFrame - 1) / samplesPerFrame);
  request.contextFrameAdjustment = static_cast<int>(window.contextSamples / samplesPerFrame);
  request.globalFrameOffset = static_cast<int>(window.readStart() / samplesPerFrame);
  // With a warm-up prefix, emitFromFrame is the signal frame of the window's own start, while the
  // start frame 0 is the first frame read; the two are counted from different origins.
  if (window.warmupSamples > 0) {
    request.emitFromFrame = static_cast<int>(window.start / samplesPerFrame);
    request.startFrameOverride = 0;
  }
  request.isLastChunk = window.isLastChunk;
  request.language = language;
  const auto result =
      chunkdecode::decodeFreshWindow(worker, samples, maxModelSamples, decoderLayers, request);
  return {window.index, alignedTokens(result.hypothesis, result.encoderSequenceLength),
          workerIndex};
}

ChunkProcessor::TaskResult ChunkProcessor::decodePlannedWindow(
    const PlannedWindow& window, std::vector<float> samples, AsrManager& worker, int workerIndex,
    int decoderLayers, int maxModelSamples, std::optional<Language> language) {
  auto own = chunkdecode::workerOf(worker);
  return decodePlannedWindow(window, std::move(samples), own, workerIndex, decoderLayers,
                             maxModelSamples, language);
}

// Reads and decodes a window given by its position in the signal. A range for which windowBounds
// gives nothing, or which holds no samples, yields an empty list without a model run.
ChunkProcessor::Tokens ChunkProcessor::decodeWindowTokens(
    std::int64_t start, std::int64_t chunkSamples, std::int64_t contextSamples,
    std::int64_t speechEnd, ParakeetWorker& worker, int decoderLayers, int paddedLength,
    std::optional<Language> language) const {
  const auto bounds = windowBounds(start, chunkSamples, contextSamples, speechEnd);
  if (!bounds) return {};
  std::vector<float> samples = readSamples(bounds->readStart, bounds->end - bounds->readStart);
  const auto n = static_cast<std::int64_t>(samples.size());
  if (n == 0) return {};

  DecodeRequest request;
  // The division rounds up: one sample past a whole frame adds a frame, so the last audio is still
  // decoded.
  request.actualFrames = static_cast<int>((n + samplesPerFrame - 1) / samplesPerFrame);
  request.globalFrameOffset = static_cast<int>(bounds->readStart / samplesPerFrame);
  // Context is read ahead of start, so the frame of start is passed separately from the first
  // frame read, which is where decoding is told to begin.
  if (bounds->contextSamples > 0) {
    request.emitFromFrame = static_cast<int>(start / samplesPerFrame);
    request.startFrameOverride = 0;
  }
  request.isLastChunk = bounds->isLastChunk;
  request.language = language;
  const auto result =
      chunkdecode::decodeFreshWindow(worker, samples, paddedLength, decoderLayers, request);
  return alignedTokens(result.hypothesis, result.encoderSequenceLength);
}

ChunkProcessor::Tokens ChunkProcessor::decodeWindowTokens(
    std::int64_t start, std::int64_t chunkSamples, std::int64_t contextSamples,
    std::int64_t speechEnd, AsrManager& worker, int decoderLayers, int paddedLength,
    std::optional<Language> language) const {
  // Throws before any audio is read when the manager has no runner.
  auto own = chunkdecode::workerOf(worker);
  return decodeWindowTokens(start, chunkSamples, contextSamples, speechEnd, own, decoderLayers,
                            paddedLength, language);
}

}  // namespace drovan
