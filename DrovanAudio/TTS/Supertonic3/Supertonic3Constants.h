#pragma once

#include <array>
#include <string_view>

namespace drovan {

// The fixed numbers of the Supertonic 3 synthesizer. The geometry entries equal the defaults of
// "tts.json" (Supertonic3Config); the models read the file's values, not these.
struct Supertonic3Constants {
  static constexpr int sampleRate = 44100;
  static constexpr int baseChunkSize = 512;
  static constexpr int chunkCompressFactor = 6;
  static constexpr int latentDim = 24;
  static constexpr int ttlStyleTokens = 50;
  static constexpr int ttlStyleDim = 256;
  static constexpr int dpStyleTokens = 8;
  static constexpr int dpStyleDim = 16;
  static constexpr int textEmbDim = 256;
  // Text positions per chunk: every chunk's ids and mask are exactly this long.
  static constexpr int textTFixed = 128;
  static constexpr int defaultTotalSteps = 8;
  static constexpr float defaultSpeed = 1.05f;
  static constexpr float defaultSilenceDuration = 0.05f;
  static constexpr int maxChunkLengthLatin = 70;
  static constexpr int maxChunkLengthCJK = 57;

  static constexpr std::array<std::string_view, 32> availableLanguages = {
      "en", "ko", "ja", "ar", "bg", "cs", "da", "de", "el", "es", "et",
      "fi", "fr", "hi", "hr", "hu", "id", "it", "lt", "lv", "nl", "pl",
      "pt", "ro", "ru", "sk", "sl", "sv", "tr", "uk", "vi", "na"};
  static constexpr std::array<std::string_view, 2> cjkLanguages = {"ko", "ja"};

  // Exact, case-sensitive comparisons.
  static constexpr bool isAvailableLanguage(std::string_view code) {
    for (auto language : availableLanguages)
      if (language == code) return true;
    return false;
  }
  static constexpr bool isCjkLanguage(std::string_view code) {
    return code == cjkLanguages[0] || code == cjkLanguages[1];
  }
  // Longest chunk, in characters, for a language.
  static constexpr int maxChunkLength(std::string_view code) {
    return isCjkLanguage(code) ? maxChunkLengthCJK : maxChunkLengthLatin;
  }

  Supertonic3Constants() = delete;
};

}  // namespace drovan
