#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "TTS/Text/NemoTextNormalizer.h"

namespace drovan {

// Written English to speakable English before phonemization: Roman numerals used as list
// markers become words, then the text normalization library's English grammar runs; only
// when it gives nothing back or changes nothing do the own rules run, in order: clock times
// with a.m./p.m., decades, decimals, ordinals, numbers with leading zeros, years 1000–2099
// and plain integers. Never fails; any thread.
std::string normalizeEnglishText(std::string_view text);
// The same with another library hand-over (tests).
std::string normalizeEnglishText(std::string_view text, const NemoTextNormalizer::Library& library);

// True for 2 to 5 characters, each an ASCII capital A–Z ("NASA", "AI").
bool isAllCapsAcronym(std::string_view word);

// Words spoken by their letters' names even where a lexicon knows them: "AI", "US".
const std::unordered_set<std::string>& letterNameOverrideWords();

}  // namespace drovan
