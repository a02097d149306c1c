#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace drovan {

// Joins the codec's windowed waveform frames (hop 320) into continuous audio, normalized by
// the summed squared window. Buffers are sized once for `maxRows` frames per call; the part of
// a call's sums that later frames still overlap is carried to the next call. The first emission
// of an utterance drops half the window's overhang; a final call flushes the rest.
// Used by the codec worker only; not thread-safe.
class LFM3AudioOverlapAdd {
 public:
  static constexpr std::size_t hop = 320;
  static constexpr std::size_t overhang = 960;

  // Throws processingFailed when the window is not longer than the overhang.
  LFM3AudioOverlapAdd(std::span<const float> window, std::size_t maxRows);

  // Adds `rows` frames of window length each (row-major in `frames`) and returns the samples
  // now complete. Throws processingFailed "overlap-add of R rows (max M)" above maxRows.
  std::vector<float> process(std::span<const float> frames, std::size_t rows, bool final);
  // Starts a new utterance: no tail, and the next emission drops its leading overhang again.
  void reset();

  std::size_t maxRows() const { return maxRows_; }
  std::size_t frameLength() const { return n_; }

 private:
  std::size_t maxRows_;
  std::size_t n_;
  std::vector<float> windowSquared_;
  std::vector<float> audio_;
  std::vector<float> envelope_;
  std::vector<float> audioTail_;
  std::vector<float> envelopeTail_;
  bool hasTail_ = false;
  // Samples still to drop from the front of the utterance: half the overhang at its start.
  std::size_t leadToDrop_ = overhang / 2;
};

}  // namespace drovan
