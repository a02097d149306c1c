#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ASR/Canary/CanaryLanguage.h"
#include "Shared/Catalogue/CanaryPrecision.h"
#include "Shared/VoiceActivity/VadSegmentationConfig.h"

namespace drovan {

// "int4", "fp16" or "int8": the hub variant of the precision's files and its log name.
constexpr std::string_view rawValue(CanaryPrecision precision) noexcept {
  switch (precision) {
    case CanaryPrecision::fp16:
      return "fp16";
    case CanaryPrecision::int8:
      return "int8";
    case CanaryPrecision::int4:
      break;
  }
  return "int4";
}

// Exact, case-sensitive match of a raw value.
constexpr std::optional<CanaryPrecision> canaryPrecision(std::string_view raw) noexcept {
  if (raw == "int4") return CanaryPrecision::int4;
  if (raw == "fp16") return CanaryPrecision::fp16;
  if (raw == "int8") return CanaryPrecision::int8;
  return std::nullopt;
}

inline constexpr std::array<CanaryPrecision, 3> allCanaryPrecisions{
    CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8};

// Fixed model and decoding constants of the Canary recognizer, and its decoder prompts.
struct CanaryConfig {
  CanaryConfig() = delete;

  static constexpr int sampleRate = 16000;
  // One model window: 15 s, the preprocessor's input length.
  static constexpr int maxSamples = 240000;
  static constexpr double chunkOverlapSeconds = 3.0;
  static constexpr int chunkOverlapSamples = 48000;
  static constexpr int melDim = 128;
  static constexpr int melFrames = 1501;
  static constexpr int encoderHidden = 1024;
  static constexpr int encoderFrames = 188;
  // The decoder's sequence length when its description states none.
  static constexpr int maxDecoderSteps = 128;
  static constexpr int vocabSize = 16384;
  static constexpr int eosId = 3;
  static constexpr int padId = 2;
  static constexpr int bosId = 4;
  static constexpr std::array<std::int32_t, 10> promptEnTranscribePnc{16053, 7, 4, 16, 64,
                                                                      64,    5, 9, 11, 13};
  static constexpr int promptSourceLangIndex = 4;
  static constexpr int promptTargetLangIndex = 5;

  // The 10-token prompt for speech in `source` written as `target`. Transcription in any
  // language and translation to or from English are trained tasks; any other pair throws
  // ASRError.processingFailed.
  static std::vector<std::int32_t> makePrompt(CanaryLanguage source, CanaryLanguage target,
                                              bool pnc);

  // Segmentation for splitting a recording at pauses of at least `minSilence` seconds, with
  // no forced split of long speech. A negative or non-finite `minSilence` counts as 0.
  static VadSegmentationConfig vadSegmentation(double minSilence);

  // True for a prompt whose source and target language tokens differ.
  static bool isTranslationPrompt(const std::vector<std::int32_t>& prompt) noexcept;
};

}  // namespace drovan
