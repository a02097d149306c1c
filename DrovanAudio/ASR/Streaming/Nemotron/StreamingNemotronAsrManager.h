#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ASR/Streaming/Nemotron/NemotronChunkSize.h"
#include "ASR/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "ASR/Streaming/Nemotron/NemotronStreamingModels.h"
#include "ASR/Streaming/StreamingAsrManager.h"
#include "ASR/Streaming/StreamingAudioQueue.h"
#include "ASR/Streaming/TranscriptText.h"
#include "ASR/Types/TokenTiming.h"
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
class ModelPredictor;
class Tokenizer;
struct NemotronMelExtractor;

// Live English recognition with the cache-aware Nemotron 0.6B transducer models (2240, 1120
// or 560 ms chunks). Each chunk of config().chunkSamples() samples becomes log-mel features
// spliced behind the previous chunk's last mel frames, one encoder prediction with three
// caches and greedy decoding (at most 10 tokens per 80 ms encoder frame) with the prediction
// and joint networks, or their fused form.
//
// Model folder: "metadata.json" (optional; validated), "encoder/encoder_int8.mlmodelc",
// "decoder.mlmodelc", "joint.mlmodelc", "tokenizer.json" and optionally
// "decoder_joint.mlmodelc". A load uses the fused model only when its own folder has one.
// Loading ends with a probe of the encoder: an encoder that returns only zeros fails the load
// with ASRError.encoderInstantiationFailed. The models are a NemotronStreamingModels shared
// with any other stream: loadFromShared(models()) opens another stream of them without loading
// anything; each manager keeps only its caches, decoder state, mel front end and audio.
//
// A chunk is all or nothing: caches, mel cache, decoder state, tokens, timings and counters
// are adopted together once it has been recognized, and it leaves the pending audio only
// then, so a chunk that failed is recognized again from the same state. finish() recognizes
// every whole chunk still pending, then the rest padded with zeros.
//
// Threading and errors: see StreamingAsrManager. After a chunk is adopted the encoder-output
// callback runs, then the partial-transcript callback.
class StreamingNemotronAsrManager final : public StreamingAsrManager,
                                          private dispatch::CheckedActor {
 public:
  using Callback = std::function<void(const std::string&)>;
  using EncoderOutputs = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;
  // The chunk's encoder frames, lowerBound..<upperBound (0..<F).
  struct FrameRange {
    int lowerBound = 0;
    int upperBound = 0;
  };
  // Every encoder output but the caches, the chunk's frame range and the stream frame of the
  // chunk's frame 0.
  using EncoderOutputCallback =
      std::function<void(const EncoderOutputs&, FrameRange, int absoluteFrameBase)>;

  // A null configuration: the Neural Engine and CPU, low-precision GPU accumulation allowed.
  explicit StreamingNemotronAsrManager(
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr,
      std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
  ~StreamingNemotronAsrManager() override;

  // "Nemotron 0.6B (<chunkMs>ms)".
  std::string displayName() const override;
  NemotronStreamingConfig config() const;
  std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration() const;
  // The chunk size whose folder loadModels() fetches; absent means 2240 ms.
  std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
  int processedChunks() const;
  std::size_t pendingSampleCount() const;

  void setPartialCallback(Callback callback);
  void setPartialTranscriptCallback(Callback callback) override;
  void setEncoderOutputCallback(EncoderOutputCallback callback);
  // Replaces how predictions run (by default at once, cancellable by the calling task).
  void setModelPredictor(std::shared_ptr<ModelPredictor> predictor);

  void loadModels(const std::filesystem::path& folder);
  // Downloads the chunk size's folder under `modelsRoot` (by default Application Support's
  // "DrovanAudio/Models") when missing, then loads it, recovering once.
  void loadModels(const std::optional<std::filesystem::path>& modelsRoot,
                  std::shared_ptr<coreml::MLModelConfiguration> configuration,
                  const DownloadProgressHandler& progressHandler);
  void loadModels() override;
  // Streams `models` (as another manager loaded and probed them) from a fresh state.
  void loadFromShared(std::shared_ptr<const NemotronStreamingModels> models);
  // The models this manager streams, to share with other streams (null before a load).
  std::shared_ptr<const NemotronStreamingModels> models() const;

  void appendAudio(const avf::AVAudioPCMBuffer& buffer) override;
  // Checks the models are loaded, appends, then recognizes every whole chunk; returns "".
  std::string process(const avf::AVAudioPCMBuffer& buffer);
  void processBufferedAudio() override;
  std::string finish() override;
  struct FinishResult {
    std::string text;
    std::vector<TokenTiming> timings;
  };
  FinishResult finishWithTokenTimings();
  void reset() override;
  void cleanup() override;

  std::string getPartialTranscript() const override;
  std::vector<TokenTiming> getTokenTimings() const;

 private:
  // What one chunk produced, adopted all at once.
  struct ChunkResult {
    std::shared_ptr<coreml::MLMultiArray> cacheChannel, cacheTime, cacheLen, melCache;
    std::shared_ptr<coreml::MLMultiArray> hState, cState;
    std::int32_t lastToken = 0;
    std::vector<int> tokenIds;
    std::vector<TokenTiming> timings;
    int frames = 0;
    EncoderOutputs outputs;
  };

  void loadModelsLocked(const std::filesystem::path& folder);
  void adoptModelsLocked(std::shared_ptr<const NemotronStreamingModels> models);
  bool probeEncoder() const;
  void resetStates();
  bool modelsReady() const;
  // Recognizes whole chunks while there are any; with `takeAppended`, audio appended during
  // the run joins the pending audio before each chunk (finish() takes none after its start).
  void processWholeChunksLocked(bool takeAppended);
  // Recognizes `chunk` (exactly chunkSamples), adopts it, drops `consumed` pending samples
  // and then calls the callbacks.
  void recognizeChunkLocked(std::span<const float> chunk, std::size_t consumed);
  ChunkResult computeChunk(const NemotronStreamingModels& models,
                           std::span<const float> chunk) const;
  std::shared_ptr<coreml::MLMultiArray> encoderMelInput(const coreml::MLMultiArray& mel) const;
  void decodeFrames(const NemotronStreamingModels& models, const coreml::MLMultiArray& encoded,
                    ChunkResult& result) const;
  const std::shared_ptr<const Tokenizer>& tokenizer() const;
  std::string finishLocked();
  void resetLocked();

  AppLogger logger_{"NemotronStreaming"};
  // Shared with other streams; config_ is its configuration (the defaults before a load).
  std::shared_ptr<const NemotronStreamingModels> models_;
  NemotronStreamingConfig config_;
  // This stream's own: the mel front end keeps working buffers.
  std::unique_ptr<NemotronMelExtractor> melExtractor_;
  std::unique_ptr<AudioConverter> audioConverter_;
  // Appended audio not yet taken by a run, and the audio a run has taken.
  StreamingAudioQueue queue_;
  std::vector<float> audioBuffer_;
  std::vector<int> accumulatedTokenIds_;
  std::vector<TokenTiming> accumulatedTokenTimings_;
  int absoluteFrameBase_ = 0;
  std::vector<TokenTiming> lastFinishTokenTimings_;
  std::shared_ptr<coreml::MLMultiArray> cacheChannel_, cacheTime_, cacheLen_, melCache_;
  std::shared_ptr<coreml::MLMultiArray> hState_, cState_;
  std::int32_t lastToken_ = 1024;
  Callback partialCallback_;
  EncoderOutputCallback onEncoderOutput_;
  std::optional<NemotronChunkSize> requestedChunkSize_;
  int processedChunks_ = 0;
  std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration_;
  std::shared_ptr<ModelPredictor> predictor_;
  mutable TranscriptText transcript_;
};

}  // namespace drovan
