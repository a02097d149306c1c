// The streaming extraction: segmentation windows in, timed embeddings with PLDA features out.
#include <chrono>
#include <cmath>

#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "dispatch/Task.h"
#include "foundation/NumberText.h"

namespace drovan {
namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds, so stages shorter than 1 ms still add up in the timing log.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A count below 1 gives 0 instead of a division by zero, so a run without windows or valid
// embeddings still logs finite averages.
double per(double total, double count) { return count < 1 ? 0.0 : total / count; }

}  // namespace

// Windows queue up in `inputs` and `infos` until a model batch is full, processBatch turns them
// into pending embeddings, and run.flush turns those into results. Since run.flush is the one
// place that appends to `results`, their order is the order of the pending records. An exception
// from the stream, the models or the cancellation check leaves the method at once, and what was
// gathered so far is dropped.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const AudioSampleSource& source, const ChunkStream& nextChunk) const {
  const std::size_t batchSize = static_cast<std::size_t>(modelBatchLimit_);
  const double windowDuration = config_.segmentation.windowDurationSeconds;
  const int rate = config_.segmentation.sampleRate;
  const std::int64_t window = config_.samplesPerWindow();
  const std::int64_t total = source.sampleCount();
  // One buffer serves every window. The lower bound of 0 keeps a negative window length from
  // becoming a huge unsigned size.
  std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(window, 0)));

  OfflineExtractionRun run;
  // The configured size is capped by the model's batch limit and kept at 1 or more: a limit of 32
  // with a configured 16 gives 16, and a configured 0 gives 1.
  run.pldaBatchSize = std::max<std::size_t>(
      1, std::min<std::size_t>(batchSize,
                               static_cast<std::size_t>(std::max(config_.embedding.batchSize, 1))));
  std::vector<TimedEmbedding> results;
  Clock::duration fbankTotal{}, pldaTotal{};
  int windows = 0, fbankBatches = 0, pldaBatches = 0, pldaResults = 0;
  // Captures this call's locals by reference, so `run` must not outlive the call. The transform's
  // output is matched to pendingRecords by index, which is why both pending lists must be filled
  // in step.
  run.flush = [&] {
    if (!pldaTransform_) throw OfflineDiarizationError::modelNotLoaded("PLDA transform");
    const auto start = Clock::now();
    const auto rho = pldaTransform_->transform(run.pendingEmbeddings);
    pldaTotal += Clock::now() - start;
    pldaResults += static_cast<int>(rho.size());
    pldaBatches += 1;
    // Checked before anything is appended: with differing counts, rho[i] could belong to another
    // speaker or lie past the end of the records.
    if (rho.size() != run.pendingRecords.size()) {
      throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                      std::to_string(run.pendingRecords.size()) +
                                                      ", got " + std::to_string(rho.size()) + ")");
    }
    for (std::size_t i = 0; i < rho.size(); ++i) {
      const auto& p = run.pendingRecords[i];
      results.push_back(TimedEmbedding{p.chunkIndex, p.speakerIndex, p.startFrame, p.endFrame,
                                       p.frameWeights, p.startTime, p.endTime, p.embedding256,
                                       rho[i]});
    }
    // Both lists are emptied together, after their rows were copied into `results`, so index i
    // means the same embedding in both when they fill again.
    run.pendingEmbeddings.clear();
    run.pendingRecords.clear();
  };

  // Warming up is optional. A failure is logged at debug level and the run goes on; if the model
  // really is unusable, the first batch reports it.
  try {
    warmUp();
  } catch (const std::exception& e) {
    const auto* error = dynamic_cast<const platform::Error*>(&e);
    logger_.debug("Embedding warmup skipped due to error: " +
                  (error ? error->description() : std::string(e.what())));
  }

  std::vector<std::shared_ptr<coreml::MLMultiArray>> inputs;
  std::vector<OfflineChunkBatchInfo> infos;
  // `inputs` and `infos` are parallel: features[i] has to describe the window of infos[i]. Both
  // are cleared at the end so the next batch starts aligned.
  auto processBatch = [&] {
    const auto start = Clock::now();
    const auto features = runFbankBatch(inputs);
    fbankTotal += Clock::now() - start;
    fbankBatches += 1;
    if (features.size() != infos.size()) {
      throw OfflineDiarizationError::processingFailed(
          "FBANK batch produced mismatched output count (" + std::to_string(features.size()) +
          " vs " + std::to_string(infos.size()) + ")");
    }
    for (std::size_t i = 0; i < infos.size(); ++i) selectSpeakerMasks(infos[i], features[i], run);
    // Limits the reuse of cached embeddings to the windows of one batch; the next batch starts
    // with an empty cache.
    run.maskCache.clear();
    inputs.clear();
    infos.clear();
  };

  // An empty optional ends the loop normally, and windows still queued are handled below. An error
  // thrown by nextChunk skips that remainder.
  while (auto chunk = nextChunk()) {
    dispatch::Task::checkCancellation();
    // A window without frames has nothing to embed, and its size is a divisor further down.
    if (chunk->speakerWeights.empty()) continue;
    OfflineChunkBatchInfo info;
    info.chunkIndex = chunk->chunkIndex;
    // Without a finite offset, windows are taken to lie end to end: index 3 with 10 s windows
    // starts at 30 s.
    info.chunkOffsetSeconds = std::isfinite(chunk->chunkOffsetSeconds)
                                  ? chunk->chunkOffsetSeconds
                                  : chunk->chunkIndex * windowDuration;
    // Without a positive frame duration, the window is divided evenly over its frames: 10 s over
    // 500 frames gives 0.02 s.
    info.frameDuration = chunk->frameDuration > 0
                             ? chunk->frameDuration
                             : windowDuration / static_cast<double>(chunk->speakerWeights.size());
    // Moved only now, because the frame duration above may need the size of the weights.
    info.speakerWeights = std::move(chunk->speakerWeights);
    std::int64_t start = static_cast<std::int64_t>(std::round(info.chunkOffsetSeconds * rate));
    // An offset before the recording starts at sample 0. One past the end is clamped to `total`,
    // which leaves an empty range and skips the window.
    start = std::clamp<std::int64_t>(start, 0, total);
    const std::int64_t end = std::min(total, start + window);
    if (end - start <= 0) continue;
    // The buffer still holds the previous window, so it is cleared in case the source writes fewer
    // samples than asked for near its end. Only the end - start samples inside the recording are
    // passed on as the count.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    source.copySamples(buffer, start, window);
    inputs.push_back(makeAudioArray(buffer.data(), end - start));
    infos.push_back(std::move(info));
    windows += 1;
    if (inputs.size() == batchSize) processBatch();
  }
  // The last, partly filled batch has to run before the final flush, since it can add pending
  // embeddings.
  if (!inputs.empty()) processBatch();
  if (!run.pendingEmbeddings.empty()) run.flush();

  // Also keeps the mean of active frames below from dividing by zero.
  if (run.validEmbeddings < 1) {
    logger_.debug("Embedding extractor produced no valid speaker masks");
  } else {
    logger_.debug("Embedding masks generated: " + std::to_string(results.size()) +
                  " (meanActiveFrames=" +
                  foundation::stringFormat("%.2f", run.activeFrameSum / run.validEmbeddings) +
                  ", fallbackMasks=" + std::to_string(run.fallbackMasks) +
                  ", emptyMasks=" + std::to_string(run.emptyMasks) + ")");
  }
  if (windows >= 1 || run.evaluations > 0 || pldaResults >= 1) {
    const double valid = run.validEmbeddings;
    std::string text =
        "Embedding timings: fbankTotal=" + foundation::stringFormat("%.2f", ms(fbankTotal)) +
        "ms (perWindow=" + foundation::stringFormat("%.3f", per(ms(fbankTotal), windows)) +
        "ms), maskPrepTotal=" + foundation::stringFormat("%.2f", ms(run.maskPrepTotal)) +
        "ms (perEval=" +
        foundation::stringFormat("%.3f", per(ms(run.maskPrepTotal), run.evaluations)) +
        "ms), resampleTotal=" + foundation::stringFormat("%.2f", ms(run.resampleTotal)) +
        "ms (perValid=" + foundation::stringFormat("%.3f", per(ms(run.resampleTotal), valid)) +
        "ms), embeddingTotal=" + foundation::stringFormat("%.2f", ms(run.embeddingTotal)) +
        "ms (perValid=" + foundation::stringFormat("%.3f", per(ms(run.embeddingTotal), valid)) +
        "ms), pldaTotal=" + foundation::stringFormat("%.2f", ms(pldaTotal)) +
        "ms (perValid=" + foundation::stringFormat("%.3f", per(ms(pldaTotal), valid)) +
        "ms), batches(fbank=" + std::to_string(fbankBatches) +
        ", plda=" + std::to_string(pldaBatches) + ")";
    if (run.skipped >= 1) {
      text +=
          ", skipped=" + std::to_string(run.skipped) + "/" + std::to_string(run.validEmbeddings);
    }
    logger_.debug(text);
    writeProfilingLine(text);
  }
  return results;
}

// Replays a finished segmentation through the streaming overload, so both entry points share one
// path. The audio is moved into a source that lives until the call returns.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    std::vector<float> audio, const SegmentationOutput& segmentation) const {
  const ArrayAudioSampleSource source(std::move(audio));
  int next = 0;
  // Yields one window per call and passes over empty ones inside the loop, because an empty
  // optional would end the whole run. chunkIndex keeps the position in the segmentation despite
  // such gaps: if window 1 is empty, the indices delivered are 0, 2, 3.
  const ChunkStream replay = [&]() -> std::optional<SegmentationChunk> {
    while (next < segmentation.numChunks) {
      // Advanced before the emptiness test, so `continue` moves on to the next window.
      const auto i = static_cast<std::size_t>(next++);
      if (i >= segmentation.speakerWeights.size() || segmentation.speakerWeights[i].empty()) {
        continue;
      }
      SegmentationChunk chunk;
      chunk.chunkIndex = static_cast<int>(i);
      chunk.chunkOffsetSeconds =
          i < segmentation.chunkOffsets.size()
              ? segmentation.chunkOffsets[i]
              : static_cast<double>(i) * config_.segmentation.windowDurationSeconds;
      chunk.frameDuration = segmentation.frameDuration;
      if (i < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[i];
      // Copied, because the segmentation is const while the consumer moves the weights out of the
      // chunk it receives.
      chunk.speakerWeights = segmentation.speakerWeights[i];
      return chunk;
    }
    return std::nullopt;
  };
  return extractEmbeddings(source, replay);
}

}  // namespace drovan
