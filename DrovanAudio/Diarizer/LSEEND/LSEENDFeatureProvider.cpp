/*
 * Turns audio into model inputs in two queued stages. Samples wait in audioQueue_ until a whole
 * chunk is there, become log-mel frames with a running mean subtracted, and wait in melQueue_
 * until emitNextChunk loads them with a decoder mask into the one reusable input_. Queues, mean,
 * mask position and model state together describe one stream, which is what snapshots save. Both
 * stages need right context, so the end of a stream comes out only after
 * drainRightContextWithSilence.
 */
#include "Diarizer/LSEEND/LSEENDFeatureProvider.h"

#include <algorithm>
#include <utility>

#include "Diarizer/LSEEND/LSEENDError.h"

namespace drovan {
namespace {

// The float nearest to 1 / ln 10: natural log to log10.
constexpr float kLog10Scale = 0.4342945f;

AudioMelSpectrogram makeFrontEnd(const LSEENDMetadata& m) {
  AudioMelSpectrogram::Options options;
  options.sampleRate = static_cast<int>(m.sampleRate);
  options.nMels = static_cast<int>(m.nMels);
  options.nFFT = static_cast<int>(m.nFFT());
  options.hopLength = static_cast<int>(m.hopLength);
  options.winLength = static_cast<int>(m.winLength);
  options.preemph = 0;
  options.padTo = 1;
  options.logFloor = 1e-10f;
  options.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
  options.windowPeriodic = true;
  options.window = AudioMelSpectrogram::makeHannWindow(options.winLength, true);
  std::vector<float> flat;
  for (const auto& band :
       AudioMelSpectrogram::makeMelFilterbank(options.nFFT, options.nMels, options.sampleRate, 0,
                                              static_cast<float>(m.sampleRate) / 2)) {
    flat.insert(flat.end(), band.begin(), band.end());
  }
  options.filterbank = std::move(flat);
  return AudioMelSpectrogram(std::move(options));
}

const LSEENDMetadata& validated(const LSEENDMetadata& metadata) {
  metadata.validate();
  return metadata;
}

// The context makes a chunk yield exactly chunkSize x subsampling mel frames. With hop 80, nFFT
// 256 and a chunk of 1600 samples, the window is 1600 + 128 + 48 = 1776 samples, and (1776 - 256)
// / 80 + 1 = 20 frames, which is 1600 / 80.
StreamingChunkQueue makeAudioQueue(const LSEENDMetadata& m) {
  return StreamingChunkQueue(m.chunkSize * m.subsampling * m.hopLength, m.nFFT() / 2,
                             m.nFFT() / 2 - m.hopLength, 1);
}

// The right context is just enough for contextSize frames after the last of the positions spaced
// subsampling apart. With chunkSize 5, subsampling 4 and contextSize 7, the last position is 16
// and needs frames up to 23: the 20 of the chunk and 7 - 4 + 1 = 4 more.
StreamingChunkQueue makeMelQueue(const LSEENDMetadata& m) {
  return StreamingChunkQueue(m.chunkSize * m.subsampling, m.contextSize,
                             m.contextSize - m.subsampling + 1, m.nMels);
}

}  // namespace

LSEENDFeatureProvider::LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                             std::optional<Snapshot> restoringFrom)
    : metadata_(validated(metadata)),
      melSpectrogram_(makeFrontEnd(metadata)),
      converter_(AudioConverter::withSampleRate(static_cast<double>(metadata.sampleRate))),
      melQueue_(makeMelQueue(metadata)),
      audioQueue_(makeAudioQueue(metadata)),
      cmnMean_(static_cast<std::size_t>(metadata.nMels), 0.0f),
      flushSampleCount_(metadata.hopLength *
                            (metadata.contextSize + metadata.convDelay * metadata.subsampling) +
                        metadata.nFFT() / 2),
      chunkFrames_(metadata.chunkSize),
      nMels_(metadata.nMels) {
  decoderMask_.assign(static_cast<std::size_t>(metadata.convDelay), 0.0f);
  decoderMask_.insert(decoderMask_.end(), static_cast<std::size_t>(metadata.chunkSize), 1.0f);
  // The snapshot must come from a provider with the same metadata, since its queues and mean
  // replace the ones just sized from it.
  if (restoringFrom) {
    melQueue_ = std::move(restoringFrom->melQueue);
    audioQueue_ = std::move(restoringFrom->audioQueue);
    cmnMean_ = std::move(restoringFrom->cmnMean);
    cmnCount_ = restoringFrom->cmnCount;
    decoderMaskEnd_ = restoringFrom->decoderMaskEnd;
    input_ = std::make_unique<LSEENDInput>(metadata_, std::move(restoringFrom->state));
  } else {
    input_ = std::make_unique<LSEENDInput>(metadata_);
  }
}

void LSEENDFeatureProvider::enqueueAudio(std::span<const float> samples,
                                         std::optional<double> sampleRate,
                                         bool eagerPreprocessing) {
  std::lock_guard<std::mutex> hold(lock_);
  if (sampleRate) {
    const std::vector<float> converted = converter_.resample(samples, *sampleRate);
    audioQueue_.append(converted);
  } else {
    audioQueue_.append(samples);
  }
  if (eagerPreprocessing) convertPendingAudio();
}

std::int64_t LSEENDFeatureProvider::enqueueAudioFile(const std::filesystem::path& url) {
  // Decoding and resampling happen before the lock is taken, so a long file does not hold up other
  // calls.
  const std::vector<float> samples = converter_.resampleAudioFile(url);
  std::lock_guard<std::mutex> hold(lock_);
  audioQueue_.append(samples);
  convertPendingAudio();
  return static_cast<std::int64_t>(samples.size());
}

std::int64_t LSEENDFeatureProvider::audioNeededToReleaseEverything() const {
  // Mel frames still to come from real audio (frame j is centred on sample j x hop after
  // the queue's left context), plus the frames by which the model's output lags its input.
  const std::int64_t hop = metadata_.hopLength;
  const std::int64_t pendingAudio =
      std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.leftContextFloats());
  const std::int64_t realFrames = (pendingAudio + hop - 1) / hop;
  const std::int64_t melUnread = melQueue_.unreadFloats() / nMels_;
  const std::int64_t melChunk = melQueue_.chunkFloats() / nMels_;
  // Example with 20-frame mel chunks, contextSize 7, 11 context frames in all, convDelay 9,
  // subsampling 4, 13 real frames pending and 7 mel frames unread: owed is 7 - 7 + 13 + 36 = 49,
  // so 3 chunks, which need 60 + 11 = 71 mel frames. The missing 64 take 4 audio chunks.
  const std::int64_t owed =
      std::max<std::int64_t>(0, melUnread - metadata_.contextSize + realFrames +
                                    metadata_.convDelay * metadata_.subsampling);
  const std::int64_t chunks = (owed + melChunk - 1) / melChunk;
  const std::int64_t melNeeded = chunks * melChunk + melQueue_.contextFloats() / nMels_;
  // Each audio chunk yields one mel chunk's frames.
  const std::int64_t audioChunks =
      (std::max<std::int64_t>(0, melNeeded - melUnread) + melChunk - 1) / melChunk;
  return audioChunks * audioQueue_.chunkFloats() + audioQueue_.contextFloats();
}

void LSEENDFeatureProvider::drainRightContextWithSilence(bool flush) {
  std::lock_guard<std::mutex> hold(lock_);
  // Measured before the silence goes in: what must be appended so that the chunks emitted
  // reach past the last real frame and the model's delay.
  const std::int64_t needed = audioNeededToReleaseEverything();
  audioQueue_.append(flushSampleCount_, 0.0f);
  const std::int64_t chunk = audioQueue_.chunkFloats();
  const std::int64_t excess =
      std::max<std::int64_t>(0, audioQueue_.unreadFloats() - audioQueue_.contextFloats()) % chunk;
  // The outer modulo matters when excess is 0: it appends nothing instead of a whole extra chunk.
  // With a chunk of 1600 and an excess of 800, 800 zeros are added.
  audioQueue_.append((chunk - excess) % chunk, 0.0f);
  // Padding to whole audio chunks leaves the last one's mel frames short of the mel queue's
  // right context, so its chunk would never be emitted: the end of the real audio (and the
  // delayed frames) would be lost. Whole chunks of silence more make up for it.
  if (audioQueue_.unreadFloats() < needed) {
    audioQueue_.append(needed - audioQueue_.unreadFloats(), 0.0f);
  }
  if (flush) convertPendingAudio();
}

// Callers already hold lock_, which is not recursive, so this must not lock it again.
void LSEENDFeatureProvider::convertPendingAudio() {
  const std::span<const float> slice = audioQueue_.popAllChunks();
  if (slice.empty()) return;
  auto result = melSpectrogram_.computeFlatTransposed(
      slice, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, std::nullopt);
  const std::int64_t frames = result.melLength;
  float* x = result.mel.data();
  const std::size_t values = static_cast<std::size_t>(frames * nMels_);
  for (std::size_t i = 0; i < values; ++i) x[i] *= kLog10Scale;
  float* mean = cmnMean_.data();
  for (std::int64_t f = 0; f < frames; ++f, x += nMels_) {
    // The count goes up first, so the first frame has weight 1, becomes the mean and comes out as
    // 0. For values 2 then 4 the mean goes 2, 3 and the outputs are 0, 1. Mean and count carry
    // over between calls, so results do not depend on how the frames were batched.
    cmnCount_ += 1;
    const float a = 1.0f / static_cast<float>(cmnCount_);
    for (std::int64_t m = 0; m < nMels_; ++m) {
      mean[m] = mean[m] + a * (x[m] - mean[m]);
      x[m] = x[m] - mean[m];
    }
  }
  melQueue_.append(std::span<const float>(result.mel.data(), values));
}

LSEENDInput* LSEENDFeatureProvider::emitNextChunk() {
  std::lock_guard<std::mutex> hold(lock_);
  convertPendingAudio();
  const std::span<const float> chunk = melQueue_.popNextChunk();
  if (chunk.empty()) return nullptr;
  const std::int64_t maskCount = static_cast<std::int64_t>(decoderMask_.size());
  // The window slides over convDelay zeros followed by chunkSize ones and stops at the end. With
  // convDelay 9 and chunkSize 4 it covers 0-3, 4-7, 8-11 and then stays at 9-12, giving warm-up
  // counts 4, 4, 1 and 0; the third mask is 0, 1, 1, 1.
  const std::int64_t end = std::min(maskCount, decoderMaskEnd_ + chunkFrames_);
  decoderMaskEnd_ = end;
  const std::int64_t start = end - chunkFrames_;
  const std::int64_t warmup = std::min(chunkFrames_, maskCount - end);
  input_->loadInputs(
      chunk,
      std::span<const float>(decoderMask_)
          .subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(chunkFrames_)),
      warmup);
  return input_.get();
}

std::int64_t LSEENDFeatureProvider::readyChunks() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Counts mel chunks only; audio enqueued without eager preprocessing does not show up here until
  // it is converted.
  return melQueue_.readyChunks();
}

LSEENDFeatureProvider::Snapshot LSEENDFeatureProvider::takeSnapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  return Snapshot{input_->state().copy(), melQueue_, audioQueue_, cmnMean_, cmnCount_,
                  decoderMaskEnd_};
}

void LSEENDFeatureProvider::rollback(Snapshot snapshot, bool keepingState) {
  std::lock_guard<std::mutex> hold(lock_);
  // With keepingState the stream position goes back but the model state stays as it is now.
  if (!keepingState) input_->setState(std::move(snapshot.state));
  melQueue_ = std::move(snapshot.melQueue);
  audioQueue_ = std::move(snapshot.audioQueue);
  cmnMean_ = std::move(snapshot.cmnMean);
  cmnCount_ = snapshot.cmnCount;
  decoderMaskEnd_ = snapshot.decoderMaskEnd;
}

// Needs lock_ held by the caller. Setting the count to 0 lets the next frame replace the mean
// outright, and the mask starts over with its warm-up zeros.
void LSEENDFeatureProvider::resetStreamLocked() {
  std::fill(cmnMean_.begin(), cmnMean_.end(), 0.0f);
  cmnCount_ = 0;
  decoderMaskEnd_ = 0;
  audioQueue_.reset();
  melQueue_.reset();
}

void LSEENDFeatureProvider::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  resetStreamLocked();
  input_->resetState();
}

void LSEENDFeatureProvider::resetKeepingState() {
  std::lock_guard<std::mutex> hold(lock_);
  // input_ is left alone, so the model state outlives the stream it was built from.
  resetStreamLocked();
}

std::int64_t LSEENDFeatureProvider::cmnCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return cmnCount_;
}

std::int64_t LSEENDFeatureProvider::unreadAudioSamples() const {
  std::lock_guard<std::mutex> hold(lock_);
  return audioQueue_.unreadFloats();
}

}  // namespace drovan
