#include "TTS/Kokoro/KokoroAneError.h"

#include "TTS/Kokoro/KokoroAneConstants.h"
#include "TTS/Text/PhonemeVocabulary.h"

// The two cases whose texts take Kokoro's variant names and phoneme limit; the rest of the
// error is made with the shared types.
namespace drovan {

// The shared vocabulary's limits are Kokoro's (its refusal of a long string is reported with
// Kokoro's limit below).
static_assert(KokoroAneConstants::maxPhonemeLength == PhonemeVocabulary::maxPhonemeLength);
static_assert(KokoroAneConstants::bosTokenId == PhonemeVocabulary::boundaryId &&
              KokoroAneConstants::eosTokenId == PhonemeVocabulary::boundaryId);

KokoroAneError KokoroAneError::voiceNotFound(const std::string& voice, KokoroAneVariant variant,
                                             const std::vector<std::string>& available) {
  std::string list;
  for (std::size_t i = 0; i < available.size(); ++i) {
    if (i > 0) list += ", ";
    list += available[i];
  }
  return {Kind::voiceNotFound, voice,
          "KokoroAne voice '" + voice + "' is not available for the " +
              std::string(KokoroAneVariants::rawValue(variant)) + " variant. Available: " + list};
}

KokoroAneError KokoroAneError::phonemeSequenceTooLong(long long count) {
  return {Kind::phonemeSequenceTooLong, std::to_string(count),
          "KokoroAne phoneme sequence has " + std::to_string(count) + " characters (max " +
              std::to_string(KokoroAneConstants::maxPhonemeLength) + ")."};
}

}  // namespace drovan
