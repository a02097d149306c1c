/*
 * Cuts an append-only sample stream into decoding windows, tracking absolute positions while the
 * buffer holds just the tail still needed. Both take methods work alike: they derive a range from
 * the next centre start, copy it out, then advance the centre and trim the buffer. Streaming
 * windows wait for right context, while flush windows use up whatever is left, so flushing belongs
 * after the last append.
 */
#include "ASR/SlidingWindow/SlidingWindowSchedule.h"

#include <algorithm>

namespace drovan {

SlidingWindowSchedule::SlidingWindowSchedule(const SlidingWindowAsrConfig& config)
    : chunk_(config.chunkSamples()),
      left_(config.leftContextSamples()),
      right_(config.rightContextSamples()) {
  config.validate();
}

void SlidingWindowSchedule::append(std::span<const float> samples) {
  sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
}

std::optional<SlidingWindowSchedule::Window> SlidingWindowSchedule::takeStreamingWindow() {
  const std::int64_t end = nextWindowCenterStart_ + chunk_ + right_;
  if (receivedSamples() < end) return std::nullopt;
  // The copy must come before advance(), which moves the centre that makeWindow() reads and may
  // drop the samples.
  Window window = makeWindow(std::max<std::int64_t>(0, nextWindowCenterStart_ - left_), end, false);
  advance(chunk_);
  return window;
}

std::optional<SlidingWindowSchedule::Window> SlidingWindowSchedule::takeFlushWindow() {
  const std::int64_t end = receivedSamples();
  if (nextWindowCenterStart_ >= end) return std::nullopt;
  const std::int64_t length = std::min(end - nextWindowCenterStart_, chunk_);
  const std::int64_t chunkEnd = nextWindowCenterStart_ + length;
  std::int64_t start = std::max<std::int64_t>(0, nextWindowCenterStart_ - left_);
  const bool isLastChunk = chunkEnd >= end;
  // With chunk 10, left 2, centre start 20 and 25 samples received, the start moves from 18 back
  // to 13, giving a full 12 samples.
  if (isLastChunk) start = std::min(start, std::max<std::int64_t>(0, chunkEnd - chunk_ - left_));
  Window window = makeWindow(start, chunkEnd, isLastChunk);
  advance(length);
  return window;
}

SlidingWindowSchedule::Window SlidingWindowSchedule::makeWindow(std::int64_t start,
                                                                std::int64_t end,
                                                                bool isLastChunk) const {
  // Trimming keeps a chunk plus left context before the next centre, which is as far back
  // as any window reaches.
  const auto first = sampleBuffer_.begin() + (start - bufferStartIndex_);
  // A streaming end includes right context, so the centre stops at chunk length; a flush end may
  // come sooner and caps it.
  Window window{.samples = std::vector<float>(first, first + (end - start)),
                .startSample = start,
                .center = {nextWindowCenterStart_, std::min(nextWindowCenterStart_ + chunk_, end)},
                .isLastChunk = isLastChunk};
  return window;
}

void SlidingWindowSchedule::advance(std::int64_t length) {
  nextWindowCenterStart_ += length;
  const std::int64_t trimTo = std::max<std::int64_t>(0, nextWindowCenterStart_ - left_ - chunk_);
  if (trimTo > bufferStartIndex_) {
    sampleBuffer_.erase(sampleBuffer_.begin(),
                        sampleBuffer_.begin() + (trimTo - bufferStartIndex_));
    bufferStartIndex_ = trimTo;
  }
}

void SlidingWindowSchedule::reset() {
  sampleBuffer_.clear();
  bufferStartIndex_ = 0;
  nextWindowCenterStart_ = 0;
}

}  // namespace drovan
