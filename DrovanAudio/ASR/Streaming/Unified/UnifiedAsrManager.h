#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ASR/CustomVocabulary/VocabularyBoostingSession.h"
#include "ASR/Streaming/StreamingAsrManager.h"
#include "ASR/Streaming/StreamingAudioQueue.h"
#include "ASR/Streaming/Unified/UnifiedBatchLayout.h"
#include "ASR/Streaming/Unified/UnifiedConfig.h"
#include "ASR/Streaming/Unified/UnifiedModels.h"
#include "ASR/Streaming/Unified/UnifiedVocabularyBoost.h"
#include "ASR/Types/ASRResult.h"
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
class UnifiedRnntDecoder;
struct DecodedToken;
struct UnifiedMelExtractor;

// Whole recordings with a unified model's offline encoder: the audio is cut into windows of
// 15 s (239 360 samples at the presets) overlapping by 2 s, each window is encoded once
// (zero-padded to 15 s) and decoded greedily from a fresh decoder state, and the windows'
// tokens are joined by the long-audio window merge (with window-seam bounds while
// config().seamTimingRealignment is set). Optional custom-vocabulary boosting rescores the
// whole text.
//
// Model folder (names from config().family): the offline encoder of the precision,
// "<prefix>_decoder.mlmodelc", "<prefix>_joint_decision_single_step.mlmodelc" and
// "vocab.json". Decoder and joint run on the CPU; the int8 encoder is kept off the GPU.
//
// Behind the live recognizer interface it is a batch engine: appended audio is collected,
// processBufferedAudio() does nothing, and finish() transcribes what was collected when it
// started and removes exactly that audio, so audio appended meanwhile (which never waits for
// the transcription) is kept for the next finish().
//
// Threading and errors: see StreamingAsrManager. Transcribing before the models are loaded is
// ASRError.notInitialized; the encoder's and decoder's outputs are checked before use.
class UnifiedAsrManager final : public StreamingAsrManager, private dispatch::CheckedActor {
 public:
  using Callback = std::function<void(const std::string&)>;

  struct TranscriptionWithTimings {
    std::string text;
    std::vector<TokenTiming> tokenTimings;
  };

  // A null configuration: the Neural Engine and CPU, low-precision GPU accumulation allowed.
  UnifiedAsrManager(std::shared_ptr<coreml::MLModelConfiguration> configuration,
                    UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision);
  ~UnifiedAsrManager() override;

  // For example "Parakeet Unified 0.6B (offline 15s batch)".
  std::string displayName() const override;
  const UnifiedConfig& config() const { return layout_.config; }
  const UnifiedBatchLayout& layout() const { return layout_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration() const;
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

  // Builds a boosting session (the shared ITN default configuration when `config` is absent);
  // a failing build keeps the earlier one.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                   const CtcModels& ctcModels,
                                   std::optional<VocabularyRescorer::Config> config,
                                   VocabularyBoostingSession::Thresholds thresholds);
  // Boosting through a rescorer of the caller's; `termCount` is only logged.
  void configureVocabularyBoosting(UnifiedVocabularyBoost::Rescorer rescorer,
                                   std::size_t termCount);

  // 16 kHz mono samples to text (boosted when boosting is configured).
  std::string transcribe(std::span<const float> samples);
  std::string transcribe(const avf::AVAudioPCMBuffer& buffer);
  // The token timings are those of the decoded tokens, also when boosting changed the text.
  TranscriptionWithTimings transcribeWithTimings(std::span<const float> samples);
  ASRResult transcribeDetailed(std::span<const float> samples);

  void appendAudio(const avf::AVAudioPCMBuffer& buffer) override;
  void processBufferedAudio() override;
  std::string finish() override;
  void reset() override;
  void cleanup() override;
  void setPartialTranscriptCallback(Callback callback) override;
  // The text of the last successful finish().
  std::string getPartialTranscript() const override;
  std::size_t bufferedSampleCount() const;

 private:
  struct Decoded {
    std::vector<DecodedToken> tokens;
    std::string text;
    std::vector<TokenTiming> timings;
  };

  void loadModelsLocked(const std::filesystem::path& folder);
  void adoptModelsLocked(std::shared_ptr<const UnifiedModels> models);
  Decoded decodeAll(std::span<const float> samples);
  std::vector<DecodedToken> transcribeWindows(std::span<const float> samples);
  std::vector<DecodedToken> transcribeWindow(std::span<const float> samples, std::int64_t start,
                                             std::int64_t end);
  std::string textOf(const std::vector<DecodedToken>& tokens) const;
  std::vector<TokenTiming> timingsOf(const std::vector<DecodedToken>& tokens,
                                     double audioSeconds) const;
  std::optional<VocabularyRescorer::RescoreOutput> rescore(const Decoded& decoded,
                                                           std::span<const float> samples) const;
  std::string transcribeLocked(std::span<const float> samples);
  void resetLocked();

  AppLogger logger_{"UnifiedOffline"};
  // Shared with other recognizers; the decoder (its state) and the mel front end are ours.
  std::shared_ptr<const UnifiedModels> models_;
  std::unique_ptr<UnifiedRnntDecoder> rnntDecoder_;
  std::shared_ptr<UnifiedMelExtractor> melExtractor_;
  std::shared_ptr<coreml::MLMultiArray> promptIdArray_;
  std::unique_ptr<AudioConverter> audioConverter_;
  const UnifiedBatchLayout layout_;
  const UnifiedEncoderPrecision encoderPrecision_;
  // The audio appended since the last finish() took it.
  StreamingAudioQueue queue_;
  std::string lastTranscript_;
  Callback partialCallback_;
  UnifiedVocabularyBoost::Rescorer rescorer_;
  std::shared_ptr<coreml::MLModelConfiguration> mlConfiguration_;
  std::shared_ptr<ModelPredictor> predictor_;
};

}  // namespace drovan
