#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TTS/G2P/EnglishIpaPhonemizer.h"

namespace drovan {

// The StyleTTS2 engine's English front end: the shared IPA phonemizer (TTS/G2P), logging
// under "StyleTTS2Phonemizer", its failure reported as StyleTTS2Error phonemizationFailed
// with the same text, plus the engine's token ids.
//
//   StyleTTS2Phonemizer phonemizer(lexicon.word, lexicon.caseSensitive, g2p);
//   auto phonemes = phonemizer.phonemize("Hello, world.");  // "həlˈoʊ , wˈɜɹld ."
//   auto ids = phonemizer.encode("Hello, world.");          // 0, then the phonemes' ids
struct StyleTTS2Phonemizer : EnglishIpaPhonemizer {
  static constexpr const char* logCategory = EnglishIpaPhonemizer::styleTTS2LogCategory;

  // Takes the shared G2P model of the default models folder.
  StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes);
  StyleTTS2Phonemizer(Table wordToPhonemes, Table caseSensitiveWordToPhonemes,
                      std::shared_ptr<G2PModel> g2p);

  std::string phonemize(std::string_view text) const;
  // The token ids of phonemize(text), after the pad id 0.
  std::vector<std::int32_t> encode(std::string_view text) const;
};

}  // namespace drovan
