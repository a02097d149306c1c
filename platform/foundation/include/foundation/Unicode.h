#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

// Unicode text services over ICU. Strings are UTF-8 (std::string); a function that takes
// text which might not be valid UTF-8 treats each ill-formed sequence as U+FFFD.

// --- UTF-8 decoding -------------------------------------------------------------------
bool isValidUtf8(std::string_view bytes) noexcept;
// The bytes when they are well-formed UTF-8 (no overlongs, surrogates or values past
// U+10FFFF), nothing otherwise.
std::optional<std::string> decodeUtf8Strict(std::string_view bytes);
// Well-formed UTF-8 where each maximal ill-formed subsequence became U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);
// The Unicode scalar values of `text` (lossy) and back.
std::u32string unicodeScalars(std::string_view text);
std::string utf8String(std::u32string_view scalars);

// --- Grapheme clusters (the platform's "characters") -------------------------------------
// Extended grapheme clusters: "e" + U+0301 is one, a flag or a family emoji is one,
// "\r\n" is one.
std::vector<std::string> graphemeClusters(std::string_view text);
std::size_t graphemeCount(std::string_view text);

// --- General categories and properties -------------------------------------------------
enum class GeneralCategory {
  uppercaseLetter,
  lowercaseLetter,
  titlecaseLetter,
  modifierLetter,
  otherLetter,
  nonspacingMark,
  spacingMark,
  enclosingMark,
  decimalNumber,
  letterNumber,
  otherNumber,
  connectorPunctuation,
  dashPunctuation,
  openPunctuation,
  closePunctuation,
  initialPunctuation,
  finalPunctuation,
  otherPunctuation,
  mathSymbol,
  currencySymbol,
  modifierSymbol,
  otherSymbol,
  spaceSeparator,
  lineSeparator,
  paragraphSeparator,
  control,
  format,
  surrogate,
  privateUse,
  unassigned,
};
GeneralCategory generalCategory(char32_t scalar) noexcept;
// Two-letter code ("Lu", "Pd", "Sc", …).
std::string_view generalCategoryCode(GeneralCategory category) noexcept;
bool isPunctuation(char32_t scalar) noexcept;  // P*
bool isSymbol(char32_t scalar) noexcept;       // S*
bool isLetter(char32_t scalar) noexcept;       // L*
bool isMark(char32_t scalar) noexcept;         // M*
bool isNumber(char32_t scalar) noexcept;       // N*
bool isWhitespace(char32_t scalar) noexcept;   // the White_Space property
// A line break: LF, VT, FF, CR, NEL, LINE SEPARATOR or PARAGRAPH SEPARATOR.
bool isLineBreak(char32_t scalar) noexcept;

// --- Normalization and equivalence -----------------------------------------------------
std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);
// Canonical equivalence, as the platform compares strings: "é" == "e\u0301".
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// --- Case mapping and folding ----------------------------------------------------------
// Full, locale-independent mappings ("Straße" upper-cases to "STRASSE", "İ" lower-cases to
// "i̇").
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// Full case folding for caseless comparison ("ß" folds to "ss").
std::string caseFolded(std::string_view text);

struct FoldingOptions {
  bool caseInsensitive = false;       // full case folding
  bool diacriticInsensitive = false;  // canonical decomposition without non-spacing marks
  bool widthInsensitive = false;      // full-width and half-width forms to their usual form
};
// The text with the chosen distinctions removed, NFC-composed.
std::string folded(std::string_view text, FoldingOptions options);

}  // namespace foundation
