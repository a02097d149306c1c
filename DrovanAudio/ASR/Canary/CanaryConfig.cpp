/*
 * Builds decoder prompts and pause-based segmentation settings for the recognizer. The prompt
 * carries the language pair at fixed positions, and the translation check later reads the pair
 * back from there.
 */
#include "ASR/Canary/CanaryConfig.h"

#include <cmath>
#include <limits>
#include <string>

#include "ASR/Types/ASRError.h"

namespace drovan {

std::vector<std::int32_t> CanaryConfig::makePrompt(CanaryLanguage source, CanaryLanguage target,
                                                   bool pnc) {
  // German to German passes through the last test, German to English through the first, and German
  // to French fails all three.
  const bool trained =
      target == CanaryLanguage::english || source == CanaryLanguage::english || source == target;
  if (!trained) {
    throw ASRError::processingFailed("canary-1b-v2 only supports translation to or from English; " +
                                     std::string(rawValue(source)) + "\u2192" +
                                     std::string(rawValue(target)) + " is not a trained task");
  }
  // Languages must stay at positions 4 and 5, where isTranslationPrompt reads them.
  return {16053, 7, 4, 16, tokenId(source), tokenId(target), pnc ? 5 : 6, 9, 11, 13};
}

VadSegmentationConfig CanaryConfig::vadSegmentation(double minSilence) {
  VadSegmentationConfig config;
  config.minSpeechDuration = 0.15;
  config.minSilenceDuration = std::isfinite(minSilence) && minSilence > 0 ? minSilence : 0.0;
  config.maxSpeechDuration = std::numeric_limits<double>::infinity();
  config.speechPadding = 0.1;
  config.silenceThresholdForSplit = 0.3f;
  config.negativeThreshold = std::nullopt;
  config.negativeThresholdOffset = 0.15f;
  config.minSilenceAtMaxSpeech = 0.098;
  config.useMaxPossibleSilenceAtMaxSpeech = true;
  return config;
}

bool CanaryConfig::isTranslationPrompt(const std::vector<std::int32_t>& prompt) noexcept {
  // More than five entries guarantees that index 5 exists; a shorter prompt counts as
  // transcription.
  return prompt.size() > 5 && prompt[promptSourceLangIndex] != prompt[promptTargetLangIndex];
}

}  // namespace drovan
