#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "TTS/Mandarin/MandarinPinyinNormalizer.h"

namespace drovan {

// The phoneme symbols of the Mandarin voice: bopomofo letters for initials and simple
// finals, one CJK character per compound final, "R" for erhua and a tone digit. Pure and
// thread-safe; the tables are built once on first use.
namespace MandarinBopomofoMap {

// The phoneme string of one syllable ("zhong", 1 → "ㄓ中1"), or nothing when a part of the
// syllable has no symbol. A tone outside 1…5 writes no digit.
std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);

// Reads one standard bopomofo label ("ㄉㄨㄥˋ", "ㄉㄟ3") back into a syllable. The CJK final
// symbols that encode writes are not bopomofo and do not decode.
std::optional<MandarinPinyinNormalizer::Syllable> decode(std::string_view bopomofo);

// The 15 punctuation characters the front end may pass into a phoneme string.
const std::unordered_set<std::string>& allowedPunctuation();

}  // namespace MandarinBopomofoMap

}  // namespace drovan
