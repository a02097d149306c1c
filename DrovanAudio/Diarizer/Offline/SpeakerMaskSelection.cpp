// Mask selection of the streaming extraction: which frames of a window each local speaker's
// embedding is computed from.
#include <cmath>

#include "Diarizer/Offline/OfflineEmbeddingExtractor.h"

namespace drovan {
namespace {

// A weight must exceed this to count as speech, both when overlap is detected and when the first
// and last active frames are sought.
constexpr float kActive = 0.001f;

}  // namespace

// Takes the speakers of one window in turn: each builds a mask, may be dropped as too quiet, gets
// a computed or cached embedding, and is appended to the run's two pending lists. The run carries
// the cache, counters and timings from window to window.
void OfflineEmbeddingExtractor::selectSpeakerMasks(
    const OfflineChunkBatchInfo& info, const std::shared_ptr<coreml::MLMultiArray>& features,
    OfflineExtractionRun& run) const {
  using Clock = std::chrono::steady_clock;
  const auto& rows = info.speakerWeights;
  const std::size_t numFrames = rows.size();
  // The speaker count comes from the first row, so extra values in later rows are ignored.
  const std::size_t numSpeakers = rows.empty() ? 0 : rows.front().size();
  if (numFrames == 0 || numSpeakers == 0) return;
  // Rows are read only up to their own length: a missing value counts as silence.
  auto weight = [&](std::size_t f, std::size_t s) {
    return s < rows[f].size() ? rows[f][s] : 0.0f;
  };

  float minFrames = 1;
  // The minimum duration is rounded up to whole frames: 1 s at 0.017 s per frame gives 59. Without
  // a usable frame duration the minimum stays at 1.
  if (info.frameDuration > 0) {
    const double frames =
        std::ceil(config_.embedding.minSegmentDurationSeconds / info.frameDuration);
    minFrames = static_cast<float>(frames < 1 ? 1 : frames);
  }
  std::vector<char> overlapped(numFrames, 0);
  if (config_.embedding.excludeOverlap) {
    for (std::size_t f = 0; f < numFrames; ++f) {
      int active = 0;
      for (std::size_t s = 0; s < numSpeakers; ++s) active += weight(f, s) > kActive ? 1 : 0;
      // The flag belongs to the frame, not to a speaker, so a frame with two active speakers is
      // removed from the clean mask of both. With excludeOverlap off, the clean mask equals the
      // full one.
      overlapped[f] = active >= 2;
    }
  }
  // The transposed weights: one contiguous mask per speaker.
  auto transposed = memoryOptimizer_->getPooledBuffer(
      "offline_embedding_transposed_" + std::to_string(numSpeakers) + "_" +
          std::to_string(numFrames),
      {static_cast<std::int64_t>(numSpeakers), static_cast<std::int64_t>(numFrames)},
      coreml::MLMultiArrayDataType::float32);
  auto* masks = static_cast<float*>(transposed->dataPointer());
  const std::int64_t maskStride = transposed->strides()[0];
  for (std::size_t s = 0; s < numSpeakers; ++s) {
    for (std::size_t f = 0; f < numFrames; ++f)
      masks[static_cast<std::int64_t>(s) * maskStride + f] = weight(f, s);
  }

  const auto& skip = config_.embedding.skipStrategy;
  std::vector<float> mask(numFrames), clean(numFrames);
  for (std::size_t s = 0; s < numSpeakers; ++s) {
    const auto t0 = Clock::now();
    std::copy_n(masks + static_cast<std::int64_t>(s) * maskStride, numFrames, mask.begin());
    float sum = 0;
    for (float v : mask) sum += v;
    // Written as a negation so that a NaN sum is dropped too.
    if (!(sum > 0)) {
      run.maskPrepTotal += Clock::now() - t0;
      run.emptyMasks += 1;
      continue;
    }
    float cleanSum = 0;
    for (std::size_t f = 0; f < numFrames; ++f) {
      clean[f] = overlapped[f] ? 0.0f : mask[f];
      cleanSum += clean[f];
    }
    // Weight outside overlap must reach a fifth of the window: with 500 frames, a clean sum below
    // 100 drops the speaker. This comes before the choice between clean and full mask, so the
    // fallback applies only to speakers that pass here.
    if (cleanSum < 0.2f * static_cast<float>(numFrames)) {
      run.maskPrepTotal += Clock::now() - t0;
      run.emptyMasks += 1;
      continue;
    }
    const bool useClean = cleanSum >= minFrames;
    if (!useClean) run.fallbackMasks += 1;
    const std::vector<float>& used = useClean ? clean : mask;
    const float usedSum = useClean ? cleanSum : sum;
    const auto t1 = Clock::now();
    run.maskPrepTotal += t1 - t0;

    std::vector<float> resampled;
    // The model takes its weights at a fixed frame count. If that count is below 1, resampled
    // stays empty and the speaker is counted as an empty mask below.
    if (weightFrameCount_ >= 1) {
      if (static_cast<std::size_t>(weightFrameCount_) == used.size()) {
        resampled = used;
      } else {
        resampled = resampleMask(used, makeMaskResamplePlan(static_cast<int>(used.size()),
                                                            static_cast<int>(weightFrameCount_)));
      }
    }
    const auto t2 = Clock::now();
    run.resampleTotal += t2 - t1;
    float resampledSum = 0;
    for (float v : resampled) resampledSum += v;
    if (resampled.empty() || !(resampledSum > 0)) {
      run.emptyMasks += 1;
      continue;
    }

    std::vector<float> embedding;
    const auto cached = run.maskCache.find(static_cast<int>(s));
    // Masks are compared before resampling. A hit leaves the cache entry alone, so later masks are
    // still measured against the mask that its embedding was computed from, and slow drift cannot
    // creep in.
    if (skip.maskSimilarityThreshold && cached != run.maskCache.end() &&
        cosineSimilarity(used, cached->second.mask) >= *skip.maskSimilarityThreshold) {
      embedding = cached->second.embedding;
      run.skipped += 1;
    } else {
      embedding = runEmbedding(features, makeWeightsArray(resampled));
      run.embeddingTotal += Clock::now() - t2;
      if (skip.maskSimilarityThreshold) {
        run.maskCache[static_cast<int>(s)] = CachedSpeakerEmbedding{used, embedding};
      }
    }

    int startFrame = 0, endFrame = 0;
    bool found = false;
    for (std::size_t f = 0; f < used.size(); ++f) {
      if (used[f] > kActive) {
        if (!found) startFrame = static_cast<int>(f);
        endFrame = static_cast<int>(f);
        found = true;
      }
    }
    run.validEmbeddings += 1;
    OfflineEmbeddingPending pending;
    pending.chunkIndex = info.chunkIndex;
    pending.speakerIndex = static_cast<int>(s);
    pending.startFrame = startFrame;
    pending.endFrame = endFrame;
    pending.frameWeights = used;
    pending.startTime = info.chunkOffsetSeconds + info.frameDuration * startFrame;
    // endFrame is inclusive, hence the extra frame. At offset 10 s and 0.02 s per frame, frames 50
    // to 99 span 11 s to 12 s.
    pending.endTime = info.chunkOffsetSeconds + info.frameDuration * (endFrame + 1);
    // The record takes its copy before the next line moves the embedding away. Both lists grow
    // together, so equal indices belong to the same speaker.
    pending.embedding256 = embedding;
    run.pendingEmbeddings.push_back(std::move(embedding));
    run.pendingRecords.push_back(std::move(pending));
    run.activeFrameSum += usedSum;
    // Flushing waits until both lists have their entry. Whatever stays below the batch size
    // remains pending when this method returns.
    if (run.pendingEmbeddings.size() >= run.pldaBatchSize && run.flush) run.flush();
  }
  run.evaluations += static_cast<int>(numSpeakers);
}

}  // namespace drovan
