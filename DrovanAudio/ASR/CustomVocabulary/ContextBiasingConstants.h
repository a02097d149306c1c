#pragma once

#include <cstdint>

namespace drovan {

// The tuning values of vocabulary boosting in one place: CTC token conventions, default
// thresholds of a custom vocabulary, the rescorer's gates, the BK-tree settings, and five
// defaults the process environment can override. The overridable ones read the environment
// afresh on every call; a rejected or absent value gives the built-in default, silently.
struct ContextBiasingConstants {
  // A similarity threshold and a context-biasing weight chosen by vocabulary size.
  struct VocabSizeConfig {
    float minSimilarity;
    float cbw;
  };

  static constexpr int wildcardTokenId = -1;
  static constexpr int defaultBlankId = 1024;
  static constexpr float defaultMinSpotterScore = -15.0f;
  static constexpr float defaultMinVocabCtcScore = -12.0f;
  static constexpr float ctcTemperature = 1.0f;
  static constexpr float blankBias = 0.0f;
  static constexpr float minSimilarityFloor = 0.5f;
  static constexpr float defaultMinSimilarity = 0.52f;
  static constexpr float defaultMinCombinedConfidence = 0.54f;
  static constexpr float lengthRatioThreshold = 0.75f;
  static constexpr float shortWordSimilarity = 0.8f;
  static constexpr float stopwordSpanSimilarity = 0.85f;
  static constexpr float confidentWordMinConfidence = 0.99f;
  static constexpr float closeSpellingSimilarity = 0.8f;
  // Deliberately below the 4.5 that rescorerConfig(forVocabSize:) hands out.
  static constexpr float defaultCbw = 3.0f;
  static constexpr float defaultAlpha = 0.5f;
  // Deliberately narrower than the 0.5 s margin the boosting session's default thresholds
  // hand to the CTC comparison.
  static constexpr double defaultMarginSeconds = 0.1;
  static constexpr std::int64_t largeVocabThreshold = 10;
  static constexpr std::int64_t extraLargeVocabThreshold = 100;
  static constexpr std::int64_t baselineTokenCountForThreshold = 3;
  static constexpr float thresholdRelaxationPerToken = 1.0f;
  static constexpr std::int64_t defaultReferenceTokenCount = 3;
  static constexpr bool defaultUseAdaptiveThresholds = true;
  static constexpr std::int64_t shortWordMaxLength = 4;
  static constexpr bool useBkTree = false;
  static constexpr std::int64_t bkTreeMaxDistance = 3;

  // DROVAN_CBW_TAPER_PIVOT (default 1): a whole decimal integer with an optional sign.
  static std::int64_t defaultShortTermCbwTaperPivot();
  // DROVAN_CBW_TAPER_EXP (default 2.0): a whole strtof number in the C locale.
  static float defaultShortTermCbwTaperExponent();
  // DROVAN_SPOTTER_MIN_SIM (default 0.0).
  static float defaultSpotterRescueMinSimilarity();
  // DROVAN_SPOTTER_MIN_SIM_MULTI (default 0.0).
  static float defaultSpotterRescueMultiWordMinSimilarity();
  // DROVAN_SPOTTER_RESCUE (default true): 1/true/yes/on or 0/false/no/off, any case.
  static bool defaultSpotterRescueEnabled();

  // 0.50 up to 10 terms, 0.55 up to 100, 0.60 beyond; cbw 4.5 throughout.
  static VocabSizeConfig rescorerConfig(std::int64_t forVocabSize);
};

}  // namespace drovan
