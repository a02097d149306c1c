#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ASR/CustomVocabulary/VocabularyBoostingSession.h"
#include "ASR/Streaming/StreamingAsrManager.h"
#include "ASR/Streaming/StreamingAudioQueue.h"
#include "ASR/Streaming/Unified/UnifiedConfig.h"
#include "ASR/Streaming/Unified/UnifiedModels.h"
#include "ASR/Streaming/Unified/UnifiedStreamingWindower.h"
#include "ASR/Streaming/Unified/UnifiedVocabularyBoost.h"
#include "ASR/Types/TokenTiming.h"
#include "ASR/Types/WordTiming.h"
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
class UnifiedRnntDecoder;
struct UnifiedMelExtractor;

// Live recognition with a streaming unified encoder (2080, 1120, 320 or 640 ms latency). The
// stream is cut into windows of `leftFrames` context, `chunkFrames` new and `rightFrames`
// look-ahead encoder frames (config().windowSamples() samples, zero-padded while the stream is
// shorter); each window is one stateless encoder prediction, and only the frames whose
// look-ahead has arrived are decoded, by one greedy transducer decoder that carries its state
// across the whole stream. finish() cuts one closing window without look-ahead so that every
// remaining frame is decoded; later audio is not decoded until reset().
//
// Model folder (names from config().family): the streaming encoder of the window geometry and
// precision, "<prefix>_decoder.mlmodelc", "<prefix>_joint_decision_single_step.mlmodelc" and
// "vocab.json". Decoder and joint run on the CPU; the int8 encoder is kept off the GPU.
//
// Token times count 80 ms encoder frames from the first sample after creation or reset.
// Retained audio is bounded to about one window behind the last cut.
//
// Optional custom-vocabulary boosting holds tokens back and commits them, rescored, in
// whole-word segments of at least 15 s of audio (see UnifiedVocabularyBoost).
//
// Threading and errors: see StreamingAsrManager. A window whose encoder prediction failed is
// not offered again, but its frames are decoded by the next window; after a decoder failure
// those frames count as decoded.
class StreamingUnifiedAsrManager final : public StreamingAsrManager,
                                         private dispatch::CheckedActor {
 public:
  using Callback = std::function<void(const std::string&)>;
  using EncoderOutputs = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;
  // Frames lowerBound..<upperBound of the window's encoder output.
  struct FrameRange {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;
  };
  // Every array output of the encoder, the decoded frame range and the window's global start
  // frame.
  using EncoderOutputCallback =
      std::function<void(const EncoderOutputs&, FrameRange, std::int64_t startFrame)>;

  // A null configuration: the Neural Engine and CPU, low-precision GPU accumulation allowed.
  StreamingUnifiedAsrManager(std::shared_ptr<coreml::MLModelConfiguration> configuration,
                             UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision);
  ~StreamingUnifiedAsrManager() override;

  // For example "Parakeet Unified 0.6B (2080ms)".
  std::string displayName() const override;
  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration() const;
  void setMlConfiguration(std::shared_ptr<coreml::MLModelConfiguration> configuration);
  // Replaces how predictions run; takes effect for the decoder at the next load.
  void setModelPredictor(std::shared_ptr<ModelPredictor> predictor);

  void loadModels(const std::filesystem::path& folder);
  // Downloads the bundles under `modelsRoot` (by default Application Support's
  // "DrovanAudio/Models") when missing, then loads them, recovering once.
  void loadModels(const std::optional<std::filesystem::path>& modelsRoot,
                  std::shared_ptr<coreml::MLModelConfiguration> configuration,
                  const DownloadProgressHandler& progressHandler);
  void loadModels() override;
  // Runs `models` (as another recognizer of the same configuration and precision loaded them)
  // from a fresh state.
  void loadFromShared(std::shared_ptr<const UnifiedModels> models);
  // The models this recognizer runs, to share with others (null before a load).
  std::shared_ptr<const UnifiedModels> models() const;

  void appendAudio(const avf::AVAudioPCMBuffer& buffer) override;
  // Decodes every window the buffered audio completes, then lets boosting commit.
  void processBufferedAudio() override;
  std::string finish() override;
  void reset() override;
  void cleanup() override;

  void setPartialTranscriptCallback(Callback callback) override;
  void setEncoderOutputCallback(EncoderOutputCallback callback);
  // The whole current text (committed and pending), trimmed.
  std::string getPartialTranscript() const override;
  // The timings decoded since the last call (or reset), handed over once.
  std::vector<TokenTiming> consumeTokenTimings();
  std::vector<WordTiming> consumeWordTimings();

  // Builds a boosting session (the shared ITN default configuration when `config` is absent)
  // and boosts from the current end of the stream on; a failing build changes nothing.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                   const CtcModels& ctcModels,
                                   std::optional<VocabularyRescorer::Config> config,
                                   VocabularyBoostingSession::Thresholds thresholds);
  // Boosting through a rescorer of the caller's, for example one session shared by several
  // recognizers; `termCount` is only logged.
  void configureVocabularyBoosting(UnifiedVocabularyBoost::Rescorer rescorer,
                                   std::size_t termCount);
  std::vector<VocabularyRescorer::RescoringResult> consumeVocabularyReplacements();

  // Samples still held for windows to come.
  std::size_t retainedSampleCount() const;

 private:
  bool modelsLoaded() const;
  void loadModelsLocked(const std::filesystem::path& folder);
  void adoptModelsLocked(std::shared_ptr<const UnifiedModels> models);
  void resetLocked();
  // Moves the queued audio behind the retained samples (and the boosting's audio).
  void takeQueuedAudio();
  void cutWindows(bool isFinal);
  void processWindow(const UnifiedStreamingWindow& window);
  // Drops the audio no later window reaches back to (with `onlyMostOfThem`, only when that is
  // at least half of what is retained).
  void trimSamples(bool onlyMostOfThem);
  void flushBoosting(bool isFinal);
  std::string currentTranscript() const;

  AppLogger logger_{"UnifiedStreaming"};
  // Shared with other recognizers; the decoder (its state) and the mel front end are ours.
  std::shared_ptr<const UnifiedModels> models_;
  std::shared_ptr<UnifiedMelExtractor> melExtractor_;
  std::shared_ptr<coreml::MLMultiArray> promptIdArray_;
  std::unique_ptr<AudioConverter> audioConverter_;
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;
  // Appended audio not yet taken by a run, and the audio runs have taken and still need.
  StreamingAudioQueue queue_;
  std::vector<float> samples_;
  std::int64_t samplesGlobalStart_ = 0;
  UnifiedStreamingWindower windower_;
  std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
  std::string transcriptCache_;
  std::vector<TokenTiming> pendingTokenTimings_;
  Callback partialCallback_;
  EncoderOutputCallback onEncoderOutput_;
  std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration_;
  std::shared_ptr<ModelPredictor> predictor_;
  UnifiedVocabularyBoost boost_;
};

}  // namespace drovan
