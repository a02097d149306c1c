#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Diarizer/LSEEND/LSEENDInput.h"
#include "Diarizer/LSEEND/LSEENDMetadata.h"
#include "Diarizer/LSEEND/LSEENDState.h"
#include "Diarizer/LSEEND/StreamingChunkQueue.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/Audio/AudioMel.h"

namespace drovan {

// Turns audio arriving in pieces of any length into LS-EEND model inputs: resamples to the
// model's rate, cuts whole analysis chunks with the STFT's context, computes log10-mel
// frames normalised by a running mean over the stream, cuts them into model chunks with left
// and right context and fills its one LSEENDInput with the next chunk, its validity mask and
// its warm-up. Can drain the stream with silence, snapshot and roll back, and reset.
//
// Every public operation holds the provider's lock (a file's conversion runs before it).
// The input returned by emitNextChunk() is shared: consume it before the next call.
class LSEENDFeatureProvider {
 public:
  // Everything needed to return to an earlier point of the stream, the model state included.
  struct Snapshot {
    LSEENDState state;
    StreamingChunkQueue melQueue;
    StreamingChunkQueue audioQueue;
    std::vector<float> cmnMean;
    std::int64_t cmnCount = 0;
    std::int64_t decoderMaskEnd = 0;
  };

  // The metadata is validated (LSEENDError::initializationFailed); input allocation errors
  // are thrown.
  explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                 std::optional<Snapshot> restoringFrom = std::nullopt);

  // Without a rate the samples are taken to be at the model's rate. Conversion errors are
  // thrown with nothing appended.
  void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate,
                    bool eagerPreprocessing);
  // Converts a whole file; returns the samples appended.
  std::int64_t enqueueAudioFile(const std::filesystem::path& url);
  // Appends the silence that releases the last real audio's right context and the model's
  // delayed frames, padded so the unread audio is whole chunks plus context, and as many
  // chunks as the mel chunks covering every real frame and the delay need.
  void drainRightContextWithSilence(bool flush);
  // The input filled with the next model chunk, or null when none is ready.
  LSEENDInput* emitNextChunk();
  std::int64_t readyChunks() const;

  Snapshot takeSnapshot() const;
  // Back to the snapshot's queues and running mean; the model state too unless keepingState.
  void rollback(Snapshot snapshot, bool keepingState);
  // A fresh stream: queues, running mean, mask window and model state.
  void reset();
  // As reset(), but the model state stays.
  void resetKeepingState();

  const AudioConverter& converter() const noexcept { return converter_; }
  std::int64_t flushSampleCount() const noexcept { return flushSampleCount_; }
  const std::vector<float>& decoderMaskPattern() const noexcept { return decoderMask_; }
  // For inspection: the model input (and its state) this provider fills.
  const LSEENDInput& input() const noexcept { return *input_; }
  std::int64_t cmnCount() const;
  std::int64_t unreadAudioSamples() const;

 private:
  void convertPendingAudio();
  // Unread audio (whole chunks plus context) that lets every real frame out of the model.
  std::int64_t audioNeededToReleaseEverything() const;
  void resetStreamLocked();

  LSEENDMetadata metadata_;
  AudioMelSpectrogram melSpectrogram_;
  AudioConverter converter_;
  std::unique_ptr<LSEENDInput> input_;
  StreamingChunkQueue melQueue_;
  StreamingChunkQueue audioQueue_;
  std::vector<float> cmnMean_;
  std::int64_t cmnCount_ = 0;
  std::int64_t decoderMaskEnd_ = 0;
  mutable std::mutex lock_;
  std::vector<float> decoderMask_;
  std::int64_t flushSampleCount_;
  std::int64_t chunkFrames_;
  std::int64_t nMels_;
};

}  // namespace drovan
