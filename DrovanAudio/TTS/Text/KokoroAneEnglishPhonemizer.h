#pragma once

#include <string>
#include <string_view>

#include "TTS/Text/EnglishPhonemizer.h"

namespace drovan {

// Kokoro's English phonemizer: the shared EnglishPhonemizer, whose rules and fields it has,
// with its refusals as Kokoro's own error. Kokoro and Orvessa both speak through it, so it
// lives with the shared text types ("TTS/Kokoro/KokoroAneEnglishPhonemizer.h" forwards here).
//
//   KokoroAneEnglishPhonemizer phonemizer{lower, caseSensitive, custom, punctuation, false};
//
// phonemize() throws KokoroAneError inputProcessingFailed for empty input ("(empty input)")
// and for input that yields nothing; whatever the fallback throws, a TTSError too, ends the
// call unchanged.
class KokoroAneEnglishPhonemizer : public EnglishPhonemizer {
 public:
  std::string phonemize(std::string_view text, const WordFallback& fallback) const;
};

}  // namespace drovan
