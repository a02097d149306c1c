/*
 * Runs the two halves of the preparation as producer and consumer: one segments the recording and
 * puts each window into a stream, the other pulls windows from it and embeds them. The stream is
 * their only link, so embedding can begin while segmentation is still going on. The producer has
 * to finish the stream on success and on failure alike, since that is how the consumer learns that
 * no more windows will come.
 */
#include "Diarizer/Offline/OfflinePreparationWorkers.h"

#include <chrono>
#include <exception>

#include "Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "Diarizer/Offline/OfflineSegmentationProcessor.h"
#include "Diarizer/Offline/PLDATransform.h"

namespace drovan {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

OfflinePreparationWorkerResult runSegmentationWorker(
    const AudioSampleSource& audioSource, const OfflineDiarizerModels& models,
    const OfflineDiarizerConfig& config, const OfflineProgressCallback& progressCallback,
    int totalChunks, const SegmentationChunkStream::Continuation& continuation) {
  const OfflineSegmentationProcessor processor;
  const auto start = Clock::now();
  // The progress count is the produced window's index plus one; the window schedule makes
  // exactly totalChunks windows, so the estimate is never recomputed here.
  const auto handOn = [&](const SegmentationChunk& chunk) {
    if (progressCallback) progressCallback(chunk.chunkIndex + 1, totalChunks);
    const auto outcome = continuation.yield(chunk);
    return outcome == SegmentationChunkStream::YieldResult::terminated;
  };
  try {
    OfflinePreparationWorkerResult result;
    result.kind = OfflinePreparationWorkerResult::Kind::segmentation;
    result.segmentation = processor.segment(audioSource, *models.segmentationModel, config, handOn);
    // Ends the consumer's loop; finishing comes before the time is taken, so the consumer isn't
    // held up.
    continuation.finish();
    result.seconds = secondsSince(start);
    return result;
  } catch (...) {
    // The error goes two ways: through the stream to the consumer, and by rethrowing to this
    // worker's caller.
    continuation.finish(std::current_exception());
    throw;
  }
}

OfflinePreparationWorkerResult runEmbeddingWorker(const OfflineDiarizerModels& models,
                                                  const OfflineDiarizerConfig& config,
                                                  const AudioSampleSource& audioSource,
                                                  const SegmentationChunkStream& stream) {
  const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                            PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                            config);
  // Started after the extractor is built, so the model setup isn't counted, but time spent waiting
  // for windows from the stream is.
  const auto start = Clock::now();
  OfflinePreparationWorkerResult result;
  result.kind = OfflinePreparationWorkerResult::Kind::embeddings;
  result.embeddings = extractor.extractEmbeddings(audioSource, [&] { return stream.next(); });
  result.seconds = secondsSince(start);
  return result;
}

}  // namespace drovan
