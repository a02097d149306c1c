#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ASR/CustomVocabulary/CtcKeywordSpotter.h"
#include "ASR/CustomVocabulary/CtcTokenizer.h"
#include "ASR/CustomVocabulary/CustomVocabularyContext.h"
#include "ASR/CustomVocabulary/NormalizedForm.h"

namespace drovan {

struct TokenTiming;
struct PendingReplacement;
struct EvidenceCollector;

// Swaps words of a finished transcript for custom vocabulary terms where a CTC model's
// evidence favours the term: candidate spans that read like a term are judged by the CTC
// log-probabilities of the same audio, and the accepted ones, never two sharing a word, are
// written into the text. Immutable once created; its operations are synchronous, never fail
// and may run concurrently. Input they cannot use (no words, no log-probabilities, a frame
// duration that is not positive and finite, token times that are not finite or whose frame
// numbers leave the 64-bit range) gives back the transcript unchanged.
class VocabularyRescorer {
 public:
  using Matrix = std::vector<std::vector<float>>;

  // A half-open range of indices (words, tokens, frames or UTF-8 bytes).
  struct Range {
    std::int64_t lowerBound = 0;
    std::int64_t upperBound = 0;

    std::int64_t count() const noexcept { return upperBound - lowerBound; }
    bool isEmpty() const noexcept { return upperBound <= lowerBound; }
    bool operator==(const Range&) const = default;
  };

  struct Config {
    bool useAdaptiveThresholds;
    std::int64_t referenceTokenCount;
    std::int64_t shortTermCbwTaperPivot;
    float shortTermCbwTaperExponent;
    float spotterRescueMinSimilarity;
    float spotterRescueMultiWordMinSimilarity;
    bool spotterRescueEnabled;
    bool confidentWordBiasGate;

    // Read from the environment once, at first use.
    static const Config& defaultConfig();

    // The boost for a term of `tokenCount` CTC tokens: tapered below the pivot, grown past
    // the reference count. A non-positive reference count keeps the base.
    float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;

    // For callers that build their own: throws ASRError.processingFailed naming the field for
    // a taper exponent that is not a finite number or a rescue similarity outside [0, 1]
    // (NaN included). The rescorer takes a configuration as it is given, and the environment
    // defaults as they are read (no range check), so it does not call this itself.
    void validate() const;
    // One line for the log: every field as name=value.
    std::string description() const;

    bool operator==(const Config&) const = default;
  };

  enum class CandidateOrigin {
    wordCentric,
    termCentricSingleWord,
    termCentricMultiWord,
    spotterRescue
  };
  enum class LegacyApplicationOutcome {
    applied,
    rejectedByComparison,
    unavailableEvidence,
    supersededByOverlap
  };
  static std::string_view rawValue(CandidateOrigin origin) noexcept;
  static std::string_view rawValue(LegacyApplicationOutcome outcome) noexcept;
  static std::optional<CandidateOrigin> candidateOrigin(std::string_view rawValue) noexcept;
  static std::optional<LegacyApplicationOutcome> legacyApplicationOutcome(
      std::string_view rawValue) noexcept;

  struct RescoringResult {
    std::string originalWord;
    float originalScore = 0.0f;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;

    // Keyed JSON; absent optionals are left out, and read back from a missing key or null.
    // Decoding throws foundation::JsonError.
    std::string encoded() const;
    static RescoringResult decode(std::string_view json);
    bool operator==(const RescoringResult&) const = default;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
    std::vector<std::string> detectedTerms;
  };

  struct CandidateEvidence {
    std::int64_t candidateID = 0;
    CandidateOrigin origin = CandidateOrigin::wordCentric;
    std::string basePhrase;
    std::string canonicalTerm;
    std::optional<std::string> matchedAlias;
    float similarity = 0.0f;
    std::optional<float> rawVocabularyCTCScore;
    std::optional<float> rawOriginalCTCScore;
    std::optional<float> effectiveBoost;
    Range wordRange;
    std::optional<Range> tokenRange;
    std::optional<Range> baseTextUTF8Range;
    std::optional<double> startTime;
    std::optional<double> endTime;
    bool comparisonPassed = false;
    LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
    std::string reason;

    bool operator==(const CandidateEvidence&) const = default;
  };

  struct CandidateEvidenceOutput {
    std::string baseText;
    std::vector<std::string> baseWords;
    std::vector<CandidateEvidence> candidates;

    bool operator==(const CandidateEvidenceOutput&) const = default;
  };

  struct WordTiming {
    std::string word;
    double startTime = 0.0;
    double endTime = 0.0;
    std::optional<Range> tokenRange;
    std::optional<float> minConfidence;

    bool operator==(const WordTiming&) const = default;
  };

  // Groups recognizer tokens into words: "▁" or a space starts a word; "<blank>", "<pad>"
  // and empty tokens belong to none and break the token range of a word they fall inside.
  static std::vector<WordTiming> wordTimings(std::span<const TokenTiming> tokens);

  // One minus the edit distance over the longer length, on lower-cased characters; 1 for two
  // empty strings. Single precision.
  static float stringSimilarity(std::string_view a, std::string_view b);

  // Loads the CTC tokenizer from `ctcModelDirectory` (default: CtcTokenizer's default folder)
  // and builds the term-form table. Throws the tokenizer's errors.
  static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                   Config config,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory);
  // From parts already at hand; without a tokenizer no candidate is ever compared.
  VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                     std::optional<CtcTokenizer> ctcTokenizer, Config config);

  RescoreOutput ctcTokenRescore(std::string_view transcript, std::span<const TokenTiming> tokens,
                                const Matrix& logProbs, double frameDuration, float cbw,
                                double marginSeconds, float minSimilarity) const;
  CandidateEvidenceOutput ctcTokenEvaluateCandidates(std::string_view transcript,
                                                     std::span<const TokenTiming> tokens,
                                                     const Matrix& logProbs, double frameDuration,
                                                     float cbw, double marginSeconds,
                                                     float minSimilarity) const;
  // Whether rescoring could change anything, without CTC data.
  bool hasCTCRescoringCandidates(std::string_view transcript, std::span<const TokenTiming> tokens,
                                 float minSimilarity) const;

  const CtcKeywordSpotter& spotter() const noexcept { return spotter_; }
  const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
  const std::optional<CtcTokenizer>& ctcTokenizer() const noexcept { return ctcTokenizer_; }
  const TermFormTable& normalizedTermForms() const noexcept { return normalizedTermForms_; }
  const std::unordered_set<std::string>& vocabularyNormalizedSet() const noexcept {
    return vocabularyNormalizedSet_;
  }
  const Config& config() const noexcept { return config_; }

  // The shared core of every rescoring; `probe` present (and false) asks only whether a
  // candidate would be compared.
  RescoreOutput rescoreTermCentric(std::string_view transcript,
                                   const std::vector<WordTiming>& words, const Matrix& logProbs,
                                   EvidenceCollector& evidence, std::optional<bool>& probe,
                                   double frameDuration, float cbw, double marginSeconds,
                                   float minSimilarity) const;

 private:
  RescoreOutput applyPendingReplacements(std::vector<PendingReplacement> pending,
                                         const std::vector<WordTiming>& words,
                                         EvidenceCollector& evidence) const;

  CtcKeywordSpotter spotter_;
  CustomVocabularyContext vocabulary_;
  std::optional<CtcTokenizer> ctcTokenizer_;
  TermFormTable normalizedTermForms_;
  std::unordered_set<std::string> vocabularyNormalizedSet_;
  Config config_;
};

}  // namespace drovan
