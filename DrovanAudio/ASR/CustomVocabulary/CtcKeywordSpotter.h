#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ASR/CustomVocabulary/CtcModels.h"
#include "ASR/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/CustomVocabulary/CustomVocabularyTerm.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

// Decides for every term of a custom vocabulary whether and where it was spoken, from the
// per-frame log-probabilities of a CTC model: computed from 16 kHz audio with the bundle's
// two models (15 s windows; longer audio in windows overlapping by 2 s, joined by averaging
// probabilities), or given by the caller. Each term's CTC ids are aligned anywhere in the
// matrix; every local maximum of the length-normalised score above the threshold is a
// detection.
//
// A plain value holding shared, immutable models; the caller serializes calls on one spotter.
// Errors of the audio path are ASRError.processingFailed and the Core ML runtime's errors;
// its predictions stop with a cancellation error when the calling task
// (dispatch::Task::currentToken()) is cancelled.
class CtcKeywordSpotter {
 public:
  using Matrix = std::vector<std::vector<float>>;

  struct KeywordDetection {
    CustomVocabularyTerm term;
    float score;  // length-normalised log-probability, 0 or below
    std::int64_t totalFrames;
    std::int64_t startFrame;
    std::int64_t endFrame;  // exclusive
    double startTime;
    double endTime;
  };

  struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    Matrix logProbs;
    double frameDuration = 0.0;
    std::int64_t totalFrames = 0;
  };

  CtcKeywordSpotter(CtcModels models, int blankId);

  SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;
  // Never fails.
  SpotKeywordsResult spotKeywordsFromLogProbs(const Matrix& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;

  // Log-softmax of every row (after dividing by a temperature other than 1), then the blank
  // bias subtracted from the blank's entry when the blank id lies in the row.
  static Matrix applyLogSoftmax(const Matrix& rawLogits, int blankId, float temperature,
                                float blankBias);

  const CtcModels& models() const noexcept { return models_; }
  int blankId() const noexcept { return blankId_; }

  static constexpr int sampleRate = 16000;
  static constexpr std::int64_t maxModelSamples = 240000;
  static constexpr std::int64_t chunkOverlapSamples = 32000;

 private:
  struct CtcLogProbResult {
    Matrix logProbs;
    double frameDuration = 0.0;
    std::int64_t totalFrames = 0;
    std::int64_t audioSamplesUsed = 0;
  };
  std::vector<KeywordDetection> detect(const Matrix& logProbs, double frameDuration,
                                       const CustomVocabularyContext& customVocabulary,
                                       std::optional<float> minScore) const;
  CtcLogProbResult computeLogProbs(std::span<const float> samples) const;
  CtcLogProbResult computeChunkedLogProbs(std::span<const float> samples) const;
  void debug(const std::string& message) const;

  AppLogger logger_{"CtcKeywordSpotter"};
  CtcModels models_;
  int blankId_;
  bool debugMode_ = false;
  float temperature_ = 1.0f;
  float blankBias_ = 0.0f;
};

}  // namespace drovan
