/*
 * Keeps a sliding window of samples in a fixed-size vector and cuts chunks from it. A write
 * appends under the exclusive lock, then deliver() takes chunks one by one and runs the callback
 * between locks; pulling readers take from the same window. writeIndex_ is the end of the valid
 * samples and bufferStartTime_ the stream time of buffer_[0], so dropping samples from the front
 * must change both. temporaryChunkSize_ is the length of the next chunk and never exceeds
 * chunkSize_.
 */
#include "Shared/Audio/AudioStream.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace drovan {
namespace {

// Rounding keeps a product just under a whole number, such as 0.29 * 100 = 28.999999999999996,
// from losing a sample.
long roundedLong(double value) { return static_cast<long>(std::round(value)); }

}  // namespace

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip,
                         double streamStartTime, AudioStreamChunkingStrategy chunkingStrategy,
                         AudioStreamStartupStrategy startupStrategy, double sampleRate,
                         std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(roundedLong(chunkDuration * sampleRate)),
      skipSize_(roundedLong(chunkSkip_ * sampleRate)),
      chunkingStrategy_(chunkingStrategy),
      converter_(avf::AVAudioFormat::make(avf::AVAudioCommonFormat::pcmFormatFloat32, sampleRate, 1,
                                          false),
                 false) {
  // By default there is room for one chunk plus one skip: 1 s and 0.5 s at 16000 Hz give 24000
  // samples.
  const long capacity =
      roundedLong(sampleRate * bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_));
  if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Code::invalidChunkDuration);
  if (skipSize_ < 1 || skipSize_ > chunkSize_)
    throw AudioStreamError(AudioStreamError::Code::invalidChunkSkip);
  if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Code::bufferTooSmall);
  buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);
  switch (startupStrategy) {
    // Counts the zero-filled overlap as already written. With a 1 s chunk and 0.25 s skip at 16000
    // Hz, writeIndex_ starts at 12000, so 4000 real samples complete the first chunk, which starts
    // 0.75 s before streamStartTime.
    case AudioStreamStartupStrategy::startSilent:
      writeIndex_ = chunkSize_ - skipSize_;
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
      break;
    // The first chunk is one skip long and each later one grows by a skip up to the full size, for
    // example 4000, 8000, 12000, then 16000 samples.
    case AudioStreamStartupStrategy::rampUpChunkSize:
      temporaryChunkSize_ = skipSize_;
      bufferStartTime_ = streamStartTime;
      break;
    case AudioStreamStartupStrategy::waitForFullChunk:
      temporaryChunkSize_ = chunkSize_;
      bufferStartTime_ = streamStartTime;
      break;
  }
}

AudioStream::~AudioStream() {
  // Background callbacks may still be running with chunks of this stream; let them end.
  try {
    backgroundCallbacks_.waitForAll();
  } catch (...) {
    // A background callback's failure has nobody left to go to.
  }
}

void AudioStream::bind(Callback callback) {
  // Shared ownership lets deliver() keep the callback alive while it runs outside the lock, even
  // if another thread rebinds or unbinds.
  auto stored = std::make_shared<const Callback>(std::move(callback));
  std::unique_lock lock(mutex_);
  callback_ = std::move(stored);
}

void AudioStream::bind(int /*priority*/,
                       std::function<void(std::vector<float> chunk, double startTime)> callback) {
  auto shared =
      std::make_shared<std::function<void(std::vector<float>, double)>>(std::move(callback));
  bind([this, shared](const std::vector<float>& chunk, double startTime) {
    // The chunk is copied into the task, since the reference it arrives by is only good for the
    // duration of this call.
    backgroundCallbacks_.addTask([shared, chunk, startTime] { (*shared)(chunk, startTime); });
  });
}

void AudioStream::unbind() {
  std::unique_lock lock(mutex_);
  callback_.reset();
}

bool AudioStream::hasNewChunk() const {
  std::shared_lock lock(mutex_);
  return writeIndex_ >= temporaryChunkSize_;
}

// How many samples may remain after an overflow: just the next chunk's worth for useMostRecent,
// else a full buffer.
long AudioStream::limitLocked() const {
  return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent
             ? temporaryChunkSize_
             : static_cast<long>(buffer_.size());
}

// count may exceed writeIndex_. Nothing is moved then, and writeIndex_ goes negative by the number
// of incoming samples that must be skipped; makeRoomLocked settles that debt.
void AudioStream::dropFrontLocked(long count) {
  if (count < writeIndex_) {
    std::copy(buffer_.begin() + count, buffer_.begin() + writeIndex_, buffer_.begin());
  }
  writeIndex_ -= count;
  bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

// Returns how many of the newest incoming samples to store at writeIndex_. With a limit and
// capacity of 24000, writeIndex_ 20000 and 30000 incoming, end is 50000, so 26000 are dropped,
// writeIndex_ becomes -6000, and the last 24000 are stored from index 0.
long AudioStream::makeRoomLocked(long incoming, long capacityBound, long limit) {
  long end = writeIndex_ + incoming;
  if (end > capacityBound) {
    dropFrontLocked(end - limit);
    end = limit;
  }
  if (end < 1) {
    writeIndex_ = end;
    return 0;
  }
  if (writeIndex_ < 0) {
    const long stored = incoming + writeIndex_;
    writeIndex_ = 0;
    return stored;
  }
  return incoming;
}

// atTime is compared with where these samples would end if they followed on directly. With 16000
// buffered from time 0 and 1600 incoming at 16000 Hz, that is 1.1 s: an atTime of 1.2 inserts 1600
// zeros, while 1.05 steps back 800 samples and overwrites them.
void AudioStream::appendLocked(std::span<const float> samples, std::optional<double> atTime) {
  const long n = static_cast<long>(samples.size());
  const long capacity = static_cast<long>(buffer_.size());
  if (atTime) {
    const long expected = roundedLong(bufferStartTime_ * sampleRate_) + writeIndex_ + n;
    const long given = roundedLong(*atTime * sampleRate_);
    const long gap = given - expected;
    if (gap >= 1) {
      // Both bounds leave room for the n samples that follow the silence. If those alone exceed
      // the limit, writeIndex_ stays negative for the second makeRoomLocked call to resolve.
      const long stored = makeRoomLocked(gap, capacity - n, limitLocked() - n);
      if (stored > 0) {
        std::fill_n(buffer_.begin() + writeIndex_, stored, 0.0f);
        writeIndex_ += stored;
      }
    } else if (gap < 0) {
      writeIndex_ += gap;
      // Stepping back past the start of the buffer discards its contents and moves the start time
      // earlier instead.
      if (writeIndex_ < 0) {
        bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
        writeIndex_ = 0;
      }
    }
  }
  const long stored = makeRoomLocked(n, capacity, limitLocked());
  if (stored > 0) {
    std::copy(samples.end() - stored, samples.end(), buffer_.begin() + writeIndex_);
    writeIndex_ += stored;
  }
}

std::optional<AudioStream::Chunk> AudioStream::takeChunkLocked() {
  // Availability is tested again here: another reader may have taken the chunk between a
  // caller's check and this exclusive section.
  if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
  Chunk chunk;
  const bool full = temporaryChunkSize_ == chunkSize_;
  if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
    chunk.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
    chunk.chunkStartTime = bufferStartTime_;
    // While ramping up nothing is dropped, so the next chunk starts at the same sample and is
    // longer.
    if (full)
      dropFrontLocked(skipSize_);
    else
      temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
  } else {
    // The chunk ends at the newest sample, skipping older ones. With 20000 buffered and a chunk of
    // 16000, first is 4000; a full chunk then leaves only the overlap behind.
    const long first = writeIndex_ - temporaryChunkSize_;
    chunk.chunk.assign(buffer_.begin() + first, buffer_.begin() + writeIndex_);
    chunk.chunkStartTime = bufferStartTime_ + static_cast<double>(first) / sampleRate_;
    if (full)
      dropFrontLocked(writeIndex_ - overlapSize());
    else
      temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
  }
  return chunk;
}

// The callback is fetched again after each chunk, so an unbind() made inside it takes effect
// before the next one. No lock is held during the call, which lets the callback use the stream.
// Without a callback, chunks stay buffered for readers.
void AudioStream::deliver() {
  std::shared_ptr<const Callback> callback;
  {
    std::shared_lock lock(mutex_);
    callback = callback_;
  }
  while (callback) {
    std::optional<Chunk> chunk;
    {
      std::unique_lock lock(mutex_);
      chunk = takeChunkLocked();
    }
    if (!chunk) return;
    (*callback)(chunk->chunk, chunk->chunkStartTime);
    std::shared_lock lock(mutex_);
    callback = callback_;
  }
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
  if (samples.empty()) return;
  {
    std::unique_lock lock(mutex_);
    appendLocked(samples, atTime);
  }
  deliver();
}

void AudioStream::write(const avf::AVAudioPCMBuffer& buffer, std::optional<double> atTime) {
  const std::vector<float> samples =
      converter_.isTargetFormat(buffer.format())
          ? AudioConverter::extractFloatSamples(buffer)
          : converter_.convertBuffer(buffer, converter_.targetFormat(),
                                     AudioConverter::kMaxFramesPerPass);
  write(std::span<const float>(samples), atTime);
}

void AudioStream::write(const avf::CMSampleBuffer& sampleBuffer, std::optional<double> atTime) {
  auto buffer = converter_.extractAVAudioPCMBuffer(sampleBuffer);
  const std::vector<float> samples = converter_.convertBuffer(*buffer, converter_.targetFormat(),
                                                              AudioConverter::kMaxFramesPerPass);
  write(std::span<const float>(samples), atTime);
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
  // A quick test under the shared lock spares polling readers the exclusive one.
  if (!hasNewChunk()) return std::nullopt;
  std::unique_lock lock(mutex_);
  return takeChunkLocked();
}

}  // namespace drovan
