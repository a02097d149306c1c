#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The text front end of the Veltis synthesis pack: arbitrary user text becomes a speakable,
// mostly ASCII string.
//
// `normalize` runs a scalar pass (quotes and dashes folded to ASCII, accented Latin letters
// outside Latin-1 reduced to their base letter, star ratings, degrees, number signs, super- and
// subscripts, Greek letters, math signs and hearts read as words, emoji, brackets and control
// characters removed, spaces and punctuation tidied), then the word pass of
// `VeltisTextRewriter` (numbers, amounts, ranges, digit groups, addresses, abbreviations), then
// drops stray closing quotes. Everything works on Unicode scalars; input that is not valid UTF-8
// has each ill-formed sequence read as U+FFFD.
//
// Both operations are pure, never fail and may run on any number of threads at once.
namespace drovan::VeltisTextNormalizer {

std::string normalize(std::string_view text);

struct TextPrompt {
  std::string text;
  // How many frames the model keeps generating after its end-of-speech signal.
  std::int64_t framesAfterEos = 3;
};
// One prompt for the model: whitespace collapsed to single spaces, the first scalar upper-cased
// (full mapping: "ß" gives "SS"), "." appended after a final letter or digit; 3 frames after
// the end for fewer than 5 words, else 1.
TextPrompt prepareTextPrompt(std::string_view text);

// The scalar tables of the scalar pass.
std::optional<char32_t> accentFold(char32_t scalar);
std::optional<char32_t> subscriptToAscii(char32_t scalar);
bool isSeparatorSymbol(char32_t scalar);
std::optional<std::string_view> greekLetterName(char32_t scalar);
std::optional<std::string_view> mathSymbolWords(char32_t scalar);

}  // namespace drovan::VeltisTextNormalizer
