#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ASR/Streaming/Eou/RnntDecoder.h"
#include "ASR/Streaming/Eou/StreamingChunkSize.h"
#include "ASR/Streaming/Eou/StreamingEouModels.h"
#include "ASR/Streaming/StreamingAsrManager.h"
#include "ASR/Streaming/StreamingAudioQueue.h"
#include "ASR/Streaming/TranscriptText.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "dispatch/CheckedActor.h"

namespace coreml {
class MLModel;
class MLModelConfiguration;
class MLMultiArray;
}  // namespace coreml

namespace drovan {

class AudioConverter;
class AudioMelSpectrogram;
class ModelPredictor;
class Tokenizer;

// Live recognition with the Parakeet EOU 120M model: a cache-aware streaming encoder and a
// transducer decoder whose vocabulary has an end-of-utterance token. Audio is cut into
// (possibly overlapping) chunks of the chunk size's geometry; each chunk is log-mel features,
// one encoder prediction advancing four caches and one decoding pass. An end of utterance is
// confirmed once a token-free chunk reported it and `eouDebounceMs` of token-free audio
// followed; then the end-of-utterance callback gets the transcript.
//
// Model folder: "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc",
// "vocab.json" and, used only when DROVAN_EOU_FUSED is exactly "1",
// "decoder_joint_decision_fused.mlmodelc". The models are a StreamingEouModels shared with any
// other stream of the same chunk size: loadFromShared(models()) opens another stream of them
// without loading anything.
//
// A chunk is all or nothing: its caches, decoder state, tokens and counters are adopted
// together once it has been recognized, and it leaves the pending audio only then, so a chunk
// that failed is recognized again from the same state. finish() recognizes every whole chunk
// still pending, then the rest padded with zeros.
//
// Threading and errors: see StreamingAsrManager. Callbacks run after the chunk's state was
// adopted, partial transcript first.
class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider,
                                     private dispatch::CheckedActor {
 public:
  using Callback = std::function<void(const std::string&)>;
  static constexpr const char* fusedModelFile = "decoder_joint_decision_fused.mlmodelc";

  // A null configuration: the Neural Engine and CPU, low-precision GPU accumulation allowed.
  explicit StreamingEouAsrManager(
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      StreamingChunkSize chunkSize = StreamingChunkSize::ms160, int eouDebounceMs = 1280,
      bool debugFeatures = false);
  ~StreamingEouAsrManager() override;

  std::string displayName() const override;
  StreamingChunkSize chunkSize() const { return chunkSize_; }
  std::shared_ptr<coreml::MLModelConfiguration> configuration() const;
  bool debugFeatures() const { return debugFeatures_; }
  bool eouDetected() const;
  int eouDebounceMs() const;
  void setEouDebounceMs(int milliseconds);
  int processedChunks() const;
  // Converted samples not yet consumed by a chunk.
  std::size_t pendingSampleCount() const;

  void setEouCallback(Callback callback);
  void setPartialCallback(Callback callback);
  void setPartialTranscriptCallback(Callback callback) override;
  // Replaces how predictions run (by default at once, cancellable by the calling task).
  void setModelPredictor(std::shared_ptr<ModelPredictor> predictor);

  void loadModels(const std::filesystem::path& folder);
  // Downloads the build's folder under `baseFolder` (by default Application Support's
  // "DrovanAudio/Models/parakeet-eou-streaming") when missing, then loads it, recovering once.
  void loadModels(const std::optional<std::filesystem::path>& baseFolder,
                  std::shared_ptr<coreml::MLModelConfiguration> configuration,
                  const DownloadProgressHandler& progressHandler);
  void loadModels() override;
  // Streams `models` (as another manager of the same chunk size loaded them) from a fresh state.
  void loadFromShared(std::shared_ptr<const StreamingEouModels> models);
  // The models this manager streams, to share with other streams (null before a load).
  std::shared_ptr<const StreamingEouModels> models() const;

  void appendAudio(const avf::AVAudioPCMBuffer& buffer) override;
  // appendAudio, then every whole chunk; always returns "".
  std::string process(const avf::AVAudioPCMBuffer& buffer);
  void processBufferedAudio() override;
  std::string finish() override;
  void reset() override;
  void cleanup() override;
  // Appends seconds × 16 000 zero samples. A negative or non-finite duration, or one whose
  // sample count does not fit, is ignored with a warning.
  void injectSilence(double seconds);
  // Writes {"mel_features": [...], "count": n} of the features kept with debugFeatures.
  void saveDebugFeatures(const std::filesystem::path& url) const;

  std::vector<int> getTokenTimestampsMs() const override;
  std::vector<std::string> getRawTokenStrings() const override;
  std::vector<int> getEouTimestampsMs() const override;
  std::string getPartialTranscript() const override;

 private:
  struct Caches {
    std::shared_ptr<coreml::MLMultiArray> preCache, channel, time, len;
    bool complete() const { return preCache && channel && time && len; }
  };
  // What one chunk produced, adopted all at once.
  struct ChunkResult {
    Caches caches;
    RnntDecoder::State decoderState;
    DecodeResult decoded;
    std::vector<float> features;
  };
  // Texts for the callbacks of one adopted chunk.
  struct Notifications {
    std::optional<std::string> partial;
    std::optional<std::string> eou;
  };

  void loadModelsLocked(const std::filesystem::path& folder);
  void adoptModelsLocked(std::shared_ptr<const StreamingEouModels> models);
  const std::shared_ptr<const Tokenizer>& tokenizer() const;
  Caches zeroCaches() const;
  void processWholeChunksLocked();
  // Recognizes the first chunkSamples of `audioBuffer_`, adopts the result, drops `consumed`
  // samples and then calls the callbacks.
  void recognizeChunkLocked(std::size_t consumed);
  ChunkResult computeChunk(std::span<const float> chunk) const;
  Notifications adoptChunk(ChunkResult&& result);
  void resetLocked();
  std::string transcriptLocked() const;

  AppLogger logger_{"StreamingEOU"};
  std::shared_ptr<coreml::MLModelConfiguration> configuration_;
  const StreamingChunkSize chunkSize_;
  const StreamingChunkGeometry& geometry_;
  const bool debugFeatures_;
  int eouDebounceMs_ = 1280;
  std::unique_ptr<AudioConverter> audioConverter_;
  std::unique_ptr<AudioMelSpectrogram> melProcessor_;
  std::shared_ptr<ModelPredictor> predictor_;

  // Shared with other streams; the decoder (its state) and the caches are this stream's.
  std::shared_ptr<const StreamingEouModels> models_;
  std::unique_ptr<RnntDecoder> rnntDecoder_;
  Caches caches_;

  // Appended audio not yet taken by a run, and the audio a run has taken.
  StreamingAudioQueue queue_;
  std::vector<float> audioBuffer_;
  std::vector<int> accumulatedTokenIds_;
  std::vector<int> accumulatedTokenTimestampsMs_;
  std::vector<std::string> accumulatedRawTokenStrings_;
  std::vector<int> accumulatedEouTimestampsMs_;
  int processedChunks_ = 0;
  long long totalSamplesProcessed_ = 0;
  bool eouDetected_ = false;
  std::optional<long long> eouFirstDetectedAt_;
  Callback eouCallback_, partialCallback_;
  std::vector<float> debugFeatureBuffer_;
  mutable TranscriptText transcript_;
};

}  // namespace drovan
