#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The token alphabet of the StyleTTS2 models: "$", 16 punctuation marks, the Latin letters
// and 108 IPA characters, 177 ids. Entries are user-perceived characters (grapheme
// clusters), compared under canonical equivalence, so "'" with U+0329 is one entry (174)
// apart from the plain apostrophe (175).
namespace drovan::StyleTTS2TextCleaner {

inline constexpr std::string_view padSymbol = "$";
extern const std::string_view punctuation;
extern const std::string_view letters;
extern const std::string_view ipaLetters;

// Built once, on first use, and never changed.
const std::vector<std::string>& symbols();
// Each symbol (NFC-composed) to its position.
const std::unordered_map<std::string, std::int32_t>& dictionary();
int vocabularySize();

// The ids of the text's characters in order, after a 0 when `prependPad`; characters
// outside the table are dropped.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad);

}  // namespace drovan::StyleTTS2TextCleaner
