#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace drovan {

struct TokenTiming;

// Swaps words of a finished transcript for custom vocabulary terms where a CTC model's
// evidence favours the term. This header holds the rescorer's value types: its tuning
// record, its results and diagnostic evidence, and the word timings it works on.
class VocabularyRescorer {
 public:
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
};

}  // namespace drovan
