#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "ASR/Parakeet/AsrModelVersion.h"
#include "ASR/Parakeet/AsrModels.h"
#include "ASR/Parakeet/DecodeRequest.h"
#include "ASR/Parakeet/EncoderLadderFunction.h"
#include "ASR/Parakeet/ParakeetVocabulary.h"
#include "ASR/TDT/TdtDecoderState.h"
#include "ASR/TDT/TdtDecoderV3.h"
#include "ASR/Types/ASRConfig.h"
#include "Shared/Logging/AppLogger.h"
#include "coreml/MLFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLPredictionOptions.h"

namespace drovan {

class ParakeetRunner;

// One thread's means of running predictions on a runner: the prediction options of the
// preprocessor and encoder runs, and a decoder whose options' backings every step rewrites.
// Cheap to make (ParakeetRunner::makeSession); serves one call at a time.
class ParakeetSession {
 public:
  explicit ParakeetSession(const ASRConfig& decoderConfig)
      : decoderConfig_(decoderConfig), decoder_(decoderConfig) {}

  // The settings this session decodes with.
  const ASRConfig& decoderConfig() const { return decoderConfig_; }

 private:
  friend class ParakeetRunner;
  ASRConfig decoderConfig_;
  coreml::MLPredictionOptions predictionOptions_;
  TdtDecoderV3 decoder_;
};

// A loaded Parakeet bundle ready to decode windows: its models and encoder ladder, its
// vocabulary and version, and the decoder settings derived from them (blank id, hidden size)
// once, at construction.
//
// Immutable after construction: every operation is const and may run on several threads at
// once. What changes per call lives outside it: the caller's decoder state and a Session
// (prediction options and a decoder, one call at a time each). A manager shares its runner
// with its worker threads through a shared_ptr; replacing the bundle makes a new runner, so
// work in flight finishes on the one it started with.
//
// Errors: ASRError.notInitialized when a model the run needs is missing, ASRError.
// processingFailed on bad model outputs, the model's own error, and the platform's
// cancellation error when the calling task (dispatch::Task) is cancelled.
class ParakeetRunner {
 public:
  using Session = ParakeetSession;

  // `config` is the manager's; the decoder's blank id and hidden size follow the version.
  ParakeetRunner(const AsrModels& models, const ASRConfig& config);
  ParakeetRunner(const ParakeetRunner&) = delete;
  ParakeetRunner& operator=(const ParakeetRunner&) = delete;

  AsrModelVersion version() const { return models_.version; }
  // The bundle as loaded (a copy, vocabulary included).
  AsrModels asrModels() const;
  const std::shared_ptr<const ParakeetVocabulary>& vocabulary() const { return vocabulary_; }
  // The configuration of the decoder runs: the manager's, with the version's blank id and
  // encoder hidden size.
  const ASRConfig& decoderConfig() const { return decoderConfig_; }
  // 1 for tdtCtc110m, else 2.
  int decoderLayerCount() const { return decoderLayerCount_; }
  const std::vector<double>& encoderLadderSeconds() const { return encoderLadderSeconds_; }
  bool hasEncoderLadder() const { return !models_.encoderLadder.empty(); }
  // Whether every model the version runs is present.
  bool isComplete() const;

  ParakeetSession makeSession() const { return ParakeetSession(decoderConfig_); }
  // The decoder settings of a caller whose configuration is `config`: it with this version's
  // blank id and hidden size. Throws what ASRConfig::validate() throws.
  ASRConfig sessionConfig(const ASRConfig& config) const;
  // A session whose decoder follows sessionConfig(config) instead of the runner's own
  // settings, so that callers with different decoder settings share one runner.
  ParakeetSession makeSession(const ASRConfig& config) const;

  // One run of the preprocessor, the encoder and the decoder over `request.samples`,
  // continuing `decoderState` in place.
  InferenceResult decode(const DecodeRequest& request, TdtDecoderState& decoderState,
                         Session& session) const;
  // `decode` with the empty-decode recovery: when a window with speech energy (a v3-family
  // bundle only) decodes to nothing, the other length policies are tried in order from the
  // same starting state; the first acceptable attempt wins and its state replaces
  // `decoderState`, with an info line giving the window's seconds to `secondsDecimals`
  // places.
  InferenceResult decodeRecoveringEmptyDecode(const DecodeRequest& request,
                                              TdtDecoderState& decoderState, Session& session,
                                              int secondsDecimals) const;

  // --- Pieces of a run, static so the manager's own operations can offer them ------------
  static bool hasRecoverableSpeech(std::span<const float> samples, std::int64_t actualLength);
  static bool isAcceptableRecovery(const TdtHypothesis& hypothesis);
  static std::pair<std::vector<float>, int> padToEncoderFrames(std::vector<float> samples,
                                                               bool enabled);
  static std::shared_ptr<coreml::MLFeatureProvider> preprocessorInput(
      std::span<const float> samples, std::optional<int> actualLength);
  static std::shared_ptr<coreml::MLFeatureProvider> makeEncoderInput(
      const coreml::MLModel& encoder,
      const std::shared_ptr<coreml::MLFeatureProvider>& preprocessorOutput,
      const std::shared_ptr<coreml::MLFeatureProvider>& preprocessorInput);
  static std::shared_ptr<coreml::MLFeatureProvider> sliceMel(
      const std::shared_ptr<coreml::MLFeatureProvider>& input, int frames);
  static std::shared_ptr<coreml::MLFeatureProvider> withFullMelLength(
      const std::shared_ptr<coreml::MLFeatureProvider>& input);

 private:
  // The encoder's output for the window (the fused preprocessor's for tdtCtc110m).
  std::shared_ptr<coreml::MLFeatureProvider> encode(
      const std::shared_ptr<coreml::MLFeatureProvider>& preprocessorInput,
      InferenceLengthPolicy lengthPolicy, Session& session) const;
  // The language hint the decoder honours for this version (logged when dropped).
  std::optional<Language> decoderLanguage(std::optional<Language> hint) const;

  AsrModels models_;  // without its vocabulary, which vocabulary_ holds
  std::shared_ptr<const ParakeetVocabulary> vocabulary_;
  ASRConfig decoderConfig_;
  int decoderLayerCount_;
  std::vector<double> encoderLadderSeconds_;
  AppLogger logger_;
};

// A pool member of the long-audio work: a shared runner and this worker's own session.
class ParakeetWorker {
 public:
  explicit ParakeetWorker(std::shared_ptr<const ParakeetRunner> runner)
      : runner_(std::move(runner)), session_(runner_->makeSession()) {}

  const ParakeetRunner& runner() const { return *runner_; }
  InferenceResult decodeRecoveringEmptyDecode(const DecodeRequest& request,
                                              TdtDecoderState& decoderState, int secondsDecimals) {
    return runner_->decodeRecoveringEmptyDecode(request, decoderState, session_, secondsDecimals);
  }

 private:
  std::shared_ptr<const ParakeetRunner> runner_;
  ParakeetSession session_;
};

}  // namespace drovan
