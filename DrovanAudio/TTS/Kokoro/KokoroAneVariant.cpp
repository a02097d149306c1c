/*
 * Maps each language variant to its name, repository, default voice, voice folder layout and voice
 * list. The functions are independent lookups by switch, and fromRawValue inverts rawValue by
 * searching allCases. Where a switch has a default label, variants not named in it get the English
 * answer, so a new variant needs a look at each function.
 */
#include "TTS/Kokoro/KokoroAneVariant.h"

#include "TTS/Kokoro/KokoroAneConstants.h"

namespace drovan::KokoroAneVariants {

std::string_view rawValue(KokoroAneVariant variant) noexcept {
  // No default label here, so a compiler's switch warning can point out an enumerator without a
  // name. The return after the switch serves only a value outside the enumerators.
  switch (variant) {
    case KokoroAneVariant::english:
      return "english";
    case KokoroAneVariant::mandarin:
      return "mandarin";
    case KokoroAneVariant::japanese:
      return "japanese";
    case KokoroAneVariant::spanish:
      return "spanish";
    case KokoroAneVariant::french:
      return "french";
  }
  return "english";
}

std::optional<KokoroAneVariant> fromRawValue(std::string_view value) {
  // Searching through rawValue keeps both directions in step, but a variant left out of allCases
  // would not be found. "Mandarin" with a capital gives nullopt.
  for (auto variant : allCases) {
    if (rawValue(variant) == value) return variant;
  }
  return std::nullopt;
}

Repo repo(KokoroAneVariant variant) noexcept {
  switch (variant) {
    case KokoroAneVariant::mandarin:
      return Repo::kokoroAneZh;
    case KokoroAneVariant::japanese:
      return Repo::kokoroAneJa;
    // English, Spanish and French meet here, since they share one repository.
    default:
      return Repo::kokoroAne;
  }
}

const std::string& defaultVoice(KokoroAneVariant variant) {
  // Built once on the first call, which C++ makes thread-safe, and kept until exit, so the
  // returned references stay valid for callers.
  static const std::string english(KokoroAneConstants::defaultVoice),
      mandarin(KokoroAneConstants::defaultVoiceMandarin),
      japanese(KokoroAneConstants::defaultVoiceJapanese),
      spanish(KokoroAneConstants::defaultVoiceSpanish),
      french(KokoroAneConstants::defaultVoiceFrench);
  switch (variant) {
    case KokoroAneVariant::mandarin:
      return mandarin;
    case KokoroAneVariant::japanese:
      return japanese;
    case KokoroAneVariant::spanish:
      return spanish;
    case KokoroAneVariant::french:
      return french;
    default:
      return english;
  }
}

// True for the same two variants that repo() gives a repository of their own; the two functions
// have to agree.
bool useVoicesSubdir(KokoroAneVariant variant) noexcept {
  return variant == KokoroAneVariant::mandarin || variant == KokoroAneVariant::japanese;
}

const std::vector<std::string>& knownVoices(KokoroAneVariant variant) {
  switch (variant) {
    case KokoroAneVariant::mandarin:
      return KokoroAneConstants::mandarinVoices();
    case KokoroAneVariant::japanese:
      return KokoroAneConstants::japaneseVoices();
    case KokoroAneVariant::spanish:
      return KokoroAneConstants::spanishVoices();
    case KokoroAneVariant::french:
      return KokoroAneConstants::frenchVoices();
    default:
      return KokoroAneConstants::englishVoices();
  }
}

}  // namespace drovan::KokoroAneVariants
