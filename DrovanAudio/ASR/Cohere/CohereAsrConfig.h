#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace drovan {

// Fixed model, audio and token constants of the Cohere speech recognizer, and its languages.
struct CohereAsrConfig {
  CohereAsrConfig() = delete;

  static constexpr int sampleRate = 16000;
  static constexpr float maxAudioSeconds = 35.0f;
  // One encoder pass: 35 s, the window length of long audio.
  static constexpr int maxSamples = 560000;
  static constexpr float chunkOverlapSeconds = 5.0f;
  static constexpr float chunkHopSeconds() noexcept {
    return maxAudioSeconds - chunkOverlapSeconds;
  }
  static constexpr int vocabSize = 16384;
  static constexpr int encoderHiddenSize = 1280;
  static constexpr int decoderHiddenSize = 1024;
  static constexpr int numEncoderLayers = 48;
  static constexpr int numDecoderLayers = 8;
  static constexpr int numDecoderHeads = 8;
  static constexpr int headDim = 128;
  // The decoder's nominal sequence length; the pipeline reads the real one from the model.
  static constexpr int maxSeqLen = 108;
  static constexpr int numMelBins = 128;

  // The front end the model was trained with.
  struct MelSpec {
    MelSpec() = delete;
    static constexpr int nFFT = 512;
    static constexpr int hopLength = 160;
    static constexpr int nMels = 128;
    static constexpr float fMin = 0.0f;
    static constexpr float fMax = 8000.0f;
    static constexpr float preemphasis = 0.97f;
  };

  struct SpecialTokens {
    SpecialTokens() = delete;
    static constexpr int unkToken = 0;
    static constexpr int noSpeechToken = 1;
    static constexpr int padToken = 2;
    static constexpr int eosToken = 3;
    static constexpr int startToken = 4;
    static constexpr int pnc = 5;
    static constexpr int startOfContext = 7;
    static constexpr int noitn = 9;
    static constexpr int notimestamp = 11;
    static constexpr int nodiarize = 13;
    static constexpr int emoUndefined = 16;
    static constexpr int wordBoundary = 13764;
  };

  enum class Language {
    english,
    french,
    german,
    spanish,
    italian,
    portuguese,
    dutch,
    polish,
    greek,
    arabic,
    japanese,
    chinese,
    vietnamese,
    korean
  };

  struct LanguageInfo {
    Language language;
    std::string_view rawValue;
    std::string_view englishName;
    int tokenId;
  };
  static constexpr std::array<LanguageInfo, 14> languages{{
      {Language::english, "en", "English", 62},
      {Language::french, "fr", "French", 69},
      {Language::german, "de", "German", 76},
      {Language::spanish, "es", "Spanish", 169},
      {Language::italian, "it", "Italian", 97},
      {Language::portuguese, "pt", "Portuguese", 149},
      {Language::dutch, "nl", "Dutch", 60},
      {Language::polish, "pl", "Polish", 148},
      {Language::greek, "el", "Greek", 77},
      {Language::arabic, "ar", "Arabic", 28},
      {Language::japanese, "ja", "Japanese", 98},
      {Language::chinese, "zh", "Chinese", 50},
      {Language::vietnamese, "vi", "Vietnamese", 194},
      {Language::korean, "ko", "Korean", 110},
  }};

  static constexpr const LanguageInfo& info(Language language) noexcept {
    return languages[static_cast<std::size_t>(language)];
  }
  // Exact, case-sensitive match of a code.
  static constexpr std::optional<Language> language(std::string_view rawValue) noexcept {
    for (const auto& entry : languages) {
      if (entry.rawValue == rawValue) return entry.language;
    }
    return std::nullopt;
  }
  // The 10-token decoder prompt: word boundary, start of context, start, undefined emotion,
  // the language twice, punctuation, no ITN, no timestamps, no diarization.
  static std::vector<int> promptSequence(Language language) {
    const int l = info(language).tokenId;
    return {SpecialTokens::wordBoundary,
            SpecialTokens::startOfContext,
            SpecialTokens::startToken,
            SpecialTokens::emoUndefined,
            l,
            l,
            SpecialTokens::pnc,
            SpecialTokens::noitn,
            SpecialTokens::notimestamp,
            SpecialTokens::nodiarize};
  }
};

}  // namespace drovan
