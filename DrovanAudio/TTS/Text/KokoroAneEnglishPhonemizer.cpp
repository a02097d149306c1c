#include "TTS/Text/KokoroAneEnglishPhonemizer.h"

#include "TTS/Shared/KokoroAneError.h"
#include "TTS/Shared/TTSError.h"

namespace drovan {

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text,
                                                  const WordFallback& fallback) const {
  // Only the phonemizer's own refusals become Kokoro's error: one the fallback throws is the
  // caller's and passes as it is, whatever its type.
  bool inFallback = false;
  WordFallback watched;
  if (fallback) {
    watched = [&](const std::string& key) {
      inFallback = true;
      auto pieces = fallback(key);
      inFallback = false;
      return pieces;
    };
  }
  try {
    return EnglishPhonemizer::phonemize(text, watched);
  } catch (const TTSError& error) {
    if (inFallback) throw;
    throw KokoroAneError::inputProcessingFailed(error.detail());
  }
}

}  // namespace drovan
