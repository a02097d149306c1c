/*
 * Cuts a mel spectrogram into consecutive cores, each widened by whatever context exists on either
 * side, and copies every window into a zero-filled buffer of constant size. The only state that
 * moves is startFeat_, which next() advances from core to core, so windows overlap but cores do
 * not.
 */
#include "Diarizer/Nemotron3/Nemotron3FeatureLoader.h"

#include <algorithm>

namespace drovan {

Nemotron3FeatureLoader::Nemotron3FeatureLoader(const Nemotron3Config& config,
                                               std::span<const float> featSeq,
                                               std::int64_t featLength, std::int64_t featSeqLength)
    : lcMel_(config.chunkLeftContext * Nemotron3Config::subsamplingFactor),
      rcMel_(Nemotron3Config::subsamplingFactor * config.chunkRightContext),
      coreMel_(Nemotron3Config::subsamplingFactor * config.chunkLen),
      melFeatures_(Nemotron3Config::melFeatures),
      capacityMel_(Nemotron3Config::subsamplingFactor * config.chunkEncFrames()),
      featSeq_(featSeq),
      featLength_(featLength),
      featSeqLength_(featSeqLength) {}

std::optional<Nemotron3Chunk> Nemotron3FeatureLoader::next() {
  // A core of no frames would never advance.
  if (startFeat_ >= featLength_ || coreMel_ < 1) return std::nullopt;
  const std::int64_t end = std::min(featLength_, startFeat_ + coreMel_);
  // Context shrinks at both ends of the recording. With 8 left, 48 core, 16 right and 100 frames,
  // the second chunk has core 48 to 96, leftOffset 8, rightOffset 4 and a window of 60.
  const std::int64_t leftOffset =
      std::clamp<std::int64_t>(startFeat_, 0, std::max<std::int64_t>(lcMel_, 0));
  const std::int64_t rightOffset =
      std::clamp<std::int64_t>(featLength_ - end, 0, std::max<std::int64_t>(rcMel_, 0));
  const std::int64_t start = startFeat_ - leftOffset;
  const std::int64_t window = end + rightOffset - start;

  Nemotron3Chunk chunk;
  chunk.features.assign(
      static_cast<std::size_t>(std::max<std::int64_t>(capacityMel_, 0) * melFeatures_), 0.0f);
  // Only what both the window, the capacity and the spectrogram hold.
  const std::int64_t available = static_cast<std::int64_t>(featSeq_.size()) / melFeatures_;
  const std::int64_t copied =
      std::max<std::int64_t>(0, std::min({window, capacityMel_, available - start}));
  if (copied > 0) {
    std::copy_n(featSeq_.begin() + start * melFeatures_, copied * melFeatures_,
                chunk.features.begin());
  }
  // Valid frames are counted from the window start: if only 90 of those 100 frames are valid, the
  // second chunk's length is 90 - 48 + 8 = 50.
  chunk.length =
      std::max<std::int64_t>(0, std::min(window, featSeqLength_ - startFeat_ + leftOffset));
  chunk.leftOffset = leftOffset;
  chunk.rightOffset = rightOffset;
  startFeat_ = end;
  return chunk;
}

}  // namespace drovan
