/*
 * Computes the log-mel frames of all the audio up front, then copies out one chunk per next()
 * call. The public startFeat is the read cursor, so changing it moves where the next chunk begins.
 */
#include "Diarizer/Sortformer/SortformerFeatureLoader.h"

#include <algorithm>

#include "Shared/Audio/AudioMel.h"

namespace drovan {

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config,
                                                 std::span<const float> audio)
    : lc_(config.chunkLeftContext * config.subsamplingFactor),
      rc_(config.subsamplingFactor * config.chunkRightContext),
      chunkLen_(config.subsamplingFactor * config.chunkLen),
      melFeatures_(config.melFeatures) {
  AudioMelSpectrogram mel;
  auto result = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
  featLength_ = result.melLength;
  featSeqLength_ = result.numFrames;
  featSeq_ = std::move(result.mel);
  // Rounds up so a partial last core counts: 100 frames in cores of 48 give 147 / 48 = 3.
  numChunks_ = (chunkLen_ + featLength_ - 1) / chunkLen_;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  const std::int64_t start = startFeat;
  const std::int64_t end = std::min(featLength_, start + chunkLen_);
  endFeat = end;
  if (start >= end) return std::nullopt;
  Chunk chunk;
  chunk.leftOffset = std::min(lc_, start);
  chunk.rightOffset = std::min(featLength_ - end, rc_);
  const auto from = featSeq_.begin() + (start - chunk.leftOffset) * melFeatures_;
  const auto to = featSeq_.begin() + (end + chunk.rightOffset) * melFeatures_;
  chunk.chunkFeatures.assign(from, to);
  const std::int64_t frames = end + chunk.rightOffset - (start - chunk.leftOffset);
  // Counts only frames below featSeqLength_: with start 96, left offset 8 and featSeqLength_ 98,
  // at most 10 are valid.
  chunk.chunkLength =
      std::max<std::int64_t>(0, std::min(frames, featSeqLength_ - start + chunk.leftOffset));
  // Advances past the core only, so the right context is read again as part of the next core.
  startFeat = end;
  return chunk;
}

}  // namespace drovan
