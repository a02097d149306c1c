#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ASR/CustomVocabulary/CustomVocabularyTerm.h"

namespace drovan {

// The space in which transcript words and vocabulary spellings are compared: lower case,
// letters, marks and digits, the straight apostrophe and the hyphen-minus, words separated by
// single spaces. Spaces, tabs and line feeds separate words; every other character (other
// punctuation, symbols, carriage returns, the curly apostrophe) is dropped without a gap.
std::string normalizedForMatching(std::string_view text);

// One spelling of a term in the matching space. `matchedAlias` names the alias it came from
// and is absent for the term's own text.
struct NormalizedForm {
  std::string normalized;  // never empty
  std::int64_t wordCount = 1;
  std::optional<std::string> matchedAlias;

  bool operator==(const NormalizedForm&) const = default;
};

struct NormalizedFormHash {
  std::size_t operator()(const NormalizedForm& form) const noexcept;
};

// The text's form, then each alias's, leaving out empty and repeated normalizations.
std::vector<NormalizedForm> normalizedForms(std::string_view text,
                                            const std::vector<std::string>& aliases);

// Identifies a term in the term-form table by its text and its own aliases.
struct TermFormKey {
  std::string text;
  std::vector<std::string> aliases;

  static TermFormKey of(const CustomVocabularyTerm& term);
  bool operator==(const TermFormKey&) const = default;
};

struct TermFormKeyHash {
  std::size_t operator()(const TermFormKey& key) const noexcept;
};

using TermFormTable = std::unordered_map<TermFormKey, std::vector<NormalizedForm>, TermFormKeyHash>;

// Every term's forms; terms whose texts differ only in letter case share their aliases.
TermFormTable buildTermFormTable(const std::vector<CustomVocabularyTerm>& terms);

// The forms the table holds for `term`, or, for a term not in it, the forms the table would
// hold given the vocabulary `terms`.
std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term,
                                            const TermFormTable& table,
                                            const std::vector<CustomVocabularyTerm>& terms);

// Recognizer tokens that begin a word start with "▁" (U+2581) or a space.
bool isWordBoundary(std::string_view token);
std::string stripWordBoundaryPrefix(std::string_view token);

// `replacement` with its first character upper-cased when `replaced` starts with an
// upper-case character and the replacement with a lower-case one.
std::string matchingLeadingCapital(std::string_view replaced, std::string_view replacement);

}  // namespace drovan
