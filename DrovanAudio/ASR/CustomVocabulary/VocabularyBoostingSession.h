#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/CustomVocabulary/CtcKeywordSpotter.h"
#include "ASR/CustomVocabulary/CtcModels.h"
#include "ASR/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"
#include "Shared/Logging/AppLogger.h"

namespace drovan {

struct TokenTiming;

// Post-hoc vocabulary boosting of decoded spans: the CTC keyword spotter listens to a span's
// audio again, the rescorer replaces transcript words the CTC evidence contradicts, and the
// terms the spotter heard are reported. Immutable once built; callers serialize their own
// calls. Building throws the CTC tokenizer's loading errors; rescoring never throws (spotter
// failures become a warning and an absent result).
class VocabularyBoostingSession {
 public:
  struct Thresholds {
    std::optional<float> cbw;
    std::optional<float> minSimilarity;
    double marginSeconds = 0.5;
    float detectionMinScore = defaultDetectionMinScore;

    static constexpr float defaultDetectionMinScore = -6.5f;
    static Thresholds defaultThresholds() { return Thresholds{}; }
    bool operator==(const Thresholds&) const = default;
  };

  // The configuration the unified streaming managers use when given none; read once.
  static const VocabularyRescorer::Config& itnDefaultConfig();

  // Terms without CTC ids are tokenized with the bundle's tokenizer (none is loaded when every
  // term has ids); an absent configuration means VocabularyRescorer::Config::defaultConfig().
  VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                            std::optional<VocabularyRescorer::Config> config,
                            Thresholds thresholds);

  bool hasCTCRescoringCandidates(std::string_view text,
                                 std::span<const TokenTiming> tokenTimings) const;
  // The rescored span with the detected terms, or nothing when there is nothing to report.
  std::optional<VocabularyRescorer::RescoreOutput> rescore(
      std::string_view text, std::span<const TokenTiming> tokenTimings,
      std::span<const float> audioSamples) const;

  const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
  const Thresholds& thresholds() const noexcept { return thresholds_; }
  const CtcKeywordSpotter& spotter() const noexcept { return spotter_; }
  float effectiveCbw() const noexcept;
  float effectiveMinSimilarity() const noexcept;

  // The spotter's detections reduced to term texts: by start time, scoring at least the
  // threshold, each lower-cased text once.
  static std::vector<std::string> detectedTerms(
      const std::vector<CtcKeywordSpotter::KeywordDetection>& detections, float minScore);

 private:
  AppLogger logger_{"VocabBoosting"};
  CustomVocabularyContext vocabulary_;
  Thresholds thresholds_;
  CtcKeywordSpotter spotter_;
  std::optional<VocabularyRescorer> rescorer_;
  ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_{};
};

}  // namespace drovan
