#pragma once

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "ASR/TDT/TdtDecoderState.h"
#include "ASR/TDT/TdtHypothesis.h"
#include "ASR/TDT/TdtModelInference.h"
#include "ASR/TDT/TokenLanguageFilter.h"
#include "ASR/Types/ASRConfig.h"
#include "Shared/ASR/Language.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"

namespace drovan {

// Greedy token-and-duration transducer decoding of one encoder window. One decoder with its
// prediction options runs one call at a time (the options' backings are rewritten per step).
class TdtDecoderV3 {
 public:
  explicit TdtDecoderV3(ASRConfig config, TdtModelInference modelInference = {});

  // Decodes frames [start, min(actualFrames, encoderSequenceLength)) of `encoderOutput`
  // and updates `decoderState` in place. Throws ASRError.processingFailed on bad shapes or
  // outputs, the model's error when a prediction fails and a cancellation error when the
  // current task is cancelled.
  TdtHypothesis decode(const std::shared_ptr<coreml::MLMultiArray>& encoderOutput,
                       int encoderSequenceLength, int actualFrames,
                       const coreml::MLModel& decoderModel, const coreml::MLModel& jointModel,
                       TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk,
                       int globalFrameOffset, std::optional<Language> language = std::nullopt,
                       const Vocabulary* vocabulary = nullptr,
                       const std::set<int>* punctuationTokenIds = nullptr,
                       std::optional<int> emitFromFrame = std::nullopt,
                       std::optional<int> startFrameOverride = std::nullopt);

  // Replaces a non-blank token whose piece is foreign to the hinted language's script by
  // the best candidate of the top-K lists written in that script.
  static void applyLanguageFilter(int& tokenId, float& confidence, const std::vector<int>* topKIds,
                                  const std::vector<float>* topKLogits,
                                  std::optional<Language> language, const Vocabulary* vocabulary,
                                  int blankId);
  // Under a French hint, replaces a token of the substitution set by the best Latin candidate.
  static void applyFrenchSubstitution(int& tokenId, float& confidence,
                                      const std::vector<int>& topKIds,
                                      const std::vector<float>& topKLogits,
                                      const Vocabulary& vocabulary, int blankId);

  static constexpr int fallbackStartFrame = 25;
  static const std::set<int>& defaultPunctuationTokenIds();

  const ASRConfig& config() const { return config_; }
  TdtModelInference& modelInference() { return modelInference_; }

 private:
  ASRConfig config_;
  TdtModelInference modelInference_;
};

}  // namespace drovan
