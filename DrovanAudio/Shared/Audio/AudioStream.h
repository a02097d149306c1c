#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "Shared/Audio/AudioConverter.h"
#include "Shared/Audio/AudioStreamError.h"
#include "dispatch/DiscardingTaskGroup.h"

namespace drovan {

// Cuts live audio into fixed-length chunks of `chunkDuration` seconds that advance by
// `chunkSkip` seconds, each with the stream time of its first sample. Chunks are pushed to a
// bound callback after every write, or pulled. Writers, readers and binders may be on
// different threads; callbacks run outside the stream's lock, on the writer's thread.
class AudioStream {
 public:
  using Callback = std::function<void(const std::vector<float>& chunk, double startTime)>;
  struct Chunk {
    std::vector<float> chunk;
    double chunkStartTime;
  };

  // Throws AudioStreamError: invalidChunkDuration (chunk under 1 sample), invalidChunkSkip
  // (skip under 1 sample or longer than the chunk), bufferTooSmall (capacity under a chunk).
  AudioStream(
      double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
      double streamStartTime = 0.0,
      AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
      AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
      double sampleRate = 16000.0, std::optional<double> bufferCapacitySeconds = std::nullopt);
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Replaces any earlier callback. The callback may throw; the write then fails with it.
  void bind(Callback callback);
  // Runs the callback in the background for each chunk; the write does not wait for it.
  // The priority is accepted for callers' sake; background callbacks run in the order of
  // their chunks.
  void bind(int priority, std::function<void(std::vector<float> chunk, double startTime)> callback);
  void unbind();

  // `atTime`: the stream time, in seconds, at which the written samples end.
  void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
  void write(const avf::AVAudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
  void write(const avf::CMSampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

  std::optional<Chunk> readChunkIfAvailable();
  template <class F>
  auto withChunkIfAvailable(F&& body) -> std::optional<decltype(body(std::vector<float>{}, 0.0))> {
    auto chunk = readChunkIfAvailable();
    if (!chunk) return std::nullopt;
    return body(std::move(chunk->chunk), chunk->chunkStartTime);
  }

  double sampleRate() const { return sampleRate_; }
  double chunkDuration() const { return chunkDuration_; }
  double chunkSkip() const { return chunkSkip_; }
  long chunkSize() const { return chunkSize_; }
  long skipSize() const { return skipSize_; }
  AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
  bool hasNewChunk() const;
  double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
  long overlapSize() const { return chunkSize_ - skipSize_; }

 private:
  void appendLocked(std::span<const float> samples, std::optional<double> atTime);
  long makeRoomLocked(long incoming, long capacityBound, long limit);
  void dropFrontLocked(long count);
  std::optional<Chunk> takeChunkLocked();
  void deliver();
  long limitLocked() const;

  const double sampleRate_;
  const double chunkDuration_;
  const double chunkSkip_;
  const long chunkSize_;
  const long skipSize_;
  const AudioStreamChunkingStrategy chunkingStrategy_;
  long writeIndex_ = 0;
  std::shared_ptr<const Callback> callback_;
  long temporaryChunkSize_ = 0;
  double bufferStartTime_ = 0;
  std::vector<float> buffer_;
  mutable std::shared_mutex mutex_;
  AudioConverter converter_;
  dispatch::DiscardingTaskGroup backgroundCallbacks_{1};
};

}  // namespace drovan
