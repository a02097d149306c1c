#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ASR/Parakeet/AsrModelVersion.h"
#include "ASR/Parakeet/AsrModels.h"
#include "ASR/Parakeet/DecodeRequest.h"
#include "ASR/Parakeet/EncoderLadderFunction.h"
#include "ASR/Parakeet/InferenceLengthPolicy.h"
#include "ASR/Parakeet/ParakeetVocabulary.h"
#include "ASR/Parakeet/SequenceMatch.h"
#include "ASR/Parakeet/WindowProgress.h"
#include "ASR/Parakeet/WindowSeam.h"
#include "ASR/TDT/TdtDecoderState.h"
#include "ASR/TDT/TdtHypothesis.h"
#include "ASR/Types/ASRConfig.h"
#include "ASR/Types/ASRResult.h"
#include "ASR/Types/TokenTiming.h"
#include "Shared/ASR/Language.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/Audio/AudioSampleSource.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/Progress/ProgressEmitter.h"
#include "avf/AVAudioPCMBuffer.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLPredictionOptions.h"

namespace drovan {

class ParakeetRunner;
class ParakeetSession;

// The batch recognizer of the Parakeet transducer models: holds one loaded bundle and turns
// 16 kHz mono samples, buffers and files into an ASRResult.
//
// Every public operation runs under the manager's own lock, one at a time, from start to end;
// a transcription longer than one model window keeps the lock while its windows are decoded
// in parallel. The loaded bundle is a ParakeetRunner, immutable and shared with the window
// workers, which never call back into the manager: the window handler therefore must not call
// the manager either. Long operations honour the calling task's cancellation
// (dispatch::Task).
class AsrManager {
 public:
  using WindowProgress = drovan::WindowProgress;
  using WindowHandler = drovan::WindowHandler;
  using InferenceLengthPolicy = drovan::InferenceLengthPolicy;
  using InferenceResult = drovan::InferenceResult;

  // A token id paired with its frame; −1 is an unknown frame. The same pair the window
  // merges and the overlap searches use.
  using TimedToken = drovan::FramedToken;

  // The four parallel lists of a decode.
  using TokenLists = drovan::TokenLists;

  // What one sliding window adds to a caller's token list.
  using WindowDecodeResult = drovan::WindowDecodeResult;

  // Both arguments are required; a bundle given here is installed as loadModels does.
  AsrManager(ASRConfig config, std::optional<AsrModels> models);
  ~AsrManager();
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  // --- State ------------------------------------------------------------------------------
  const ASRConfig& config() const { return config_; }
  const AppLogger& logger() const { return logger_; }
  std::optional<AsrModels> asrModels() const;
  std::unordered_map<int, std::string> vocabulary() const;
  std::set<int> punctuationTokenIds() const;
  // 1 for an installed tdtCtc110m bundle, else 2.
  int decoderLayerCount() const;
  std::vector<double> encoderLadderSeconds() const;
  bool usesMelChunkContext() const;
  // The loaded bundle as the window work runs it; null when none is loaded.
  std::shared_ptr<const ParakeetRunner> runner() const;
  bool isAvailable() const;
  void setWindowHandler(WindowHandler handler);
  WindowHandler windowHandler() const;
  // The open progress run's stream, opening a run (first value 0.0) when none is open.
  ProgressEmitter::Stream transcriptionProgressStream();

  // Installs a bundle, replacing what was installed; never fails.
  void loadModels(const AsrModels& models);
  // Empties the shared array pool.
  void reset();
  // Releases the bundle (the vocabulary stays for text conversion); isAvailable() is false
  // after.
  void cleanup();

  // --- Transcription ----------------------------------------------------------------------
  // `decoderState` is the caller's: updated in place by a transcription of at most 240 000
  // samples, untouched by a longer one.
  ASRResult transcribe(std::vector<float> samples, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt);
  ASRResult transcribe(const avf::AVAudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt);
  // Files longer than config().streamingThreshold samples are windowed from disk.
  ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt);
  ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language = std::nullopt);

  // One window of a stream of overlapping windows: decodes it with the caller's state and
  // returns the tokens that extend `previousTokens` (after dropping `dropPrevious` of them).
  WindowDecodeResult decodeWindow(std::vector<float> samples, TdtDecoderState& decoderState,
                                  const std::vector<int>& previousTokens,
                                  const std::optional<std::vector<int>>& previousTimestamps,
                                  int startFrameOffset, bool isLastChunk,
                                  std::optional<Language> language, int stableTokenCount,
                                  int lastWindowTokenStart);

  // --- Inference --------------------------------------------------------------------------
  // One run of the preprocessor, the encoder and the decoder over a padded window.
  InferenceResult runInference(std::span<const float> samples, std::optional<int> actualLength,
                               std::optional<int> actualFrames, InferenceLengthPolicy lengthPolicy,
                               TdtDecoderState& decoderState, int contextFrameAdjustment,
                               bool isLastChunk, int globalFrameOffset,
                               std::optional<Language> language = std::nullopt,
                               std::optional<int> emitFromFrame = std::nullopt,
                               std::optional<int> startFrameOverride = std::nullopt);
  // runInference, retried from the same decoder state with other length policies when a
  // window with speech energy decodes to nothing.
  InferenceResult runInferenceRecoveringEmptyDecode(
      std::span<const float> samples, std::optional<int> actualLength,
      std::optional<int> actualFrames, TdtDecoderState& decoderState, int contextFrameAdjustment,
      bool isLastChunk, int globalFrameOffset, std::optional<Language> language = std::nullopt,
      std::optional<int> emitFromFrame = std::nullopt,
      std::optional<int> startFrameOverride = std::nullopt);
  static bool hasRecoverableSpeech(std::span<const float> samples, std::int64_t actualLength);
  static bool isAcceptableRecovery(const TdtHypothesis& hypothesis);
  // Rounds the samples up to whole encoder frames with zeros (when enabled and the result
  // stays under 188 frames); returns them with their valid length.
  static std::pair<std::vector<float>, int> padToEncoderFrames(std::vector<float> samples,
                                                               bool enabled);
  // The preprocessor's inputs: "audio_signal" (a pooled array) and "audio_length".
  std::shared_ptr<coreml::MLFeatureProvider> preparePreprocessorInput(
      std::span<const float> samples, std::optional<int> actualLength);
  static std::shared_ptr<coreml::MLFeatureProvider> makeEncoderInput(
      const coreml::MLModel& encoder,
      const std::shared_ptr<coreml::MLFeatureProvider>& preprocessorOutput,
      const std::shared_ptr<coreml::MLFeatureProvider>& preprocessorInput);
  static std::shared_ptr<coreml::MLFeatureProvider> sliceMel(
      const std::shared_ptr<coreml::MLFeatureProvider>& input, int frames);
  static std::shared_ptr<coreml::MLFeatureProvider> withFullMelLength(
      const std::shared_ptr<coreml::MLFeatureProvider>& input);

  // --- Tokens to results ------------------------------------------------------------------
  std::string convertTokensToText(const std::vector<int>& tokenIds) const;
  float calculateConfidence(int tokenCount, bool isEmpty,
                            const std::vector<float>& tokenConfidences) const;
  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds,
                                              const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>& tokenDurations) const;
  TokenLists removeUnknownTokens(const std::vector<int>& tokenIds,
                                 const std::vector<int>& timestamps,
                                 const std::vector<float>& confidences,
                                 const std::vector<int>& durations) const;
  std::string trailingWordText(const std::vector<int>& tokenIds) const;
  int trailingWordStartIndex(const std::vector<int>& tokenIds,
                             const std::vector<int>& timestamps) const;

  static std::vector<TimedToken> timedTokens(const std::vector<int>& tokenIds,
                                             const std::optional<std::vector<int>>& timestamps);
  static bool timedTokensMatch(const TimedToken& a, const TimedToken& b, int frameTolerance);
  static int trailingWordStartIndex(const std::vector<std::string>& pieces,
                                    const std::vector<int>& timestamps,
                                    std::optional<AsrModelVersion> version);
  // The text of the word the ids end in (from trailingWordStartIndex on).
  static std::string trailingWordText(const ParakeetVocabulary& vocabulary,
                                      const std::vector<int>& tokenIds,
                                      std::optional<AsrModelVersion> version);
  static std::optional<int> lastWordStartIndex(const std::vector<std::string>& pieces);
  static bool firstPieceContinuesWord(const std::vector<std::string>& pieces,
                                      std::optional<AsrModelVersion> version);
  static bool containsNonPunctuationScalar(std::string_view text);
  // The frames subtracted from token timestamps before they become start times:
  // TDT_EMISSION_DELAY_FRAMES, 1 when unset or not a whole number.
  static int emissionDelayFrames();

 private:
  using Lock = std::unique_lock<std::mutex>;

  // A runner over `models` with this manager's configuration; logs the settings it decodes with.
  std::shared_ptr<const ParakeetRunner> makeRunner(const AsrModels& models) const;
  void install(std::shared_ptr<const ParakeetRunner> runner);

  ASRResult transcribeSamples(std::vector<float> samples, TdtDecoderState& decoderState,
                              std::optional<Language> language);
  ASRResult transcribeSampleArray(std::vector<float> samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language);
  ASRResult transcribeDiskBackedLocked(const std::filesystem::path& url,
                                       std::optional<Language> language);
  // Hands a signal longer than one model window to the long-audio window processing.
  ASRResult transcribeLongSignal(std::shared_ptr<const AudioSampleSource> source,
                                 std::int64_t totalSamples,
                                 std::chrono::steady_clock::time_point startTime,
                                 std::optional<Language> language);
  // The empty-decode recovery on the manager's own session.
  InferenceResult recoverEmptyDecodeLocked(const DecodeRequest& request,
                                           TdtDecoderState& decoderState);
  const ParakeetRunner& loadedRunner() const;
  bool isAvailableLocked() const;
  bool usesMelChunkContextLocked() const;
  std::optional<AsrModelVersion> versionLocked() const;

  mutable std::mutex mutex_;
  AppLogger logger_;
  const ASRConfig config_;
  AudioConverter audioConverter_;
  std::shared_ptr<const ParakeetRunner> runner_;
  // The manager's own predictions; a new one with each bundle.
  std::unique_ptr<ParakeetSession> session_;
  // Kept when the bundle is released, for text conversion.
  std::shared_ptr<const ParakeetVocabulary> vocabulary_;
  // Shared so that progress callbacks handed to the window work hold it weakly.
  std::shared_ptr<ProgressEmitter> progressEmitter_;
  WindowHandler windowHandler_;
};

}  // namespace drovan
