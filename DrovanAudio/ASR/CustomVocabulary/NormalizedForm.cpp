/*
 * Turns transcript and vocabulary text into one comparable spelling and lists the spellings under
 * which a term can be matched. normalizedForms runs normalizedForMatching over a term's text and
 * aliases, and buildTermFormTable stores the lists by term. The lookup overload reads that table
 * and, when the key is missing, works out the list from the vocabulary, so both paths must combine
 * aliases in the same way. The token and capitalization helpers work on text that has not been
 * normalized.
 */
#include "ASR/CustomVocabulary/NormalizedForm.h"

#include <functional>
#include <unordered_set>

#include "foundation/Unicode.h"

namespace drovan {
namespace {

constexpr std::string_view wordBoundaryMark = "\u2581";

// The test sees single scalars, so marks must be kept too; otherwise an accent stored apart from
// its letter would vanish.
bool isKept(char32_t scalar) {
  return scalar == U'\'' || scalar == U'-' || foundation::isLetter(scalar) ||
         foundation::isMark(scalar) || foundation::isNumber(scalar);
}

bool isSeparator(char32_t scalar) { return scalar == U' ' || scalar == U'\t' || scalar == U'\n'; }

void combineHash(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

std::int64_t countWords(std::string_view text) {
  std::int64_t count = 0;
  bool inWord = false;
  for (char c : text) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++count;
    }
  }
  return count;
}

// Case of one character as the platform sees it: upper-case characters change when
// lower-cased and stay when upper-cased, and the reverse for lower-case ones.
bool isUppercaseCharacter(const std::string& character) {
  // This test and its counterpart below both fail for characters without case, such as digits, and
  // for title-case ones, which change in both directions.
  return foundation::lowercased(character) != character &&
         foundation::uppercased(character) == character;
}

bool isLowercaseCharacter(const std::string& character) {
  return foundation::uppercased(character) != character &&
         foundation::lowercased(character) == character;
}

}  // namespace

std::string normalizedForMatching(std::string_view text) {
  const std::u32string scalars = foundation::unicodeScalars(foundation::lowercased(text));
  std::u32string output;
  output.reserve(scalars.size());
  bool atGap = true;
  for (char32_t scalar : scalars) {
    if (isKept(scalar)) {
      output.push_back(scalar);
      atGap = false;
    } else if (isSeparator(scalar)) {
      // Separators collapse even around dropped characters: in "a & b" the first space is written,
      // the "&" leaves `atGap` set and the second space adds nothing, which gives "a b".
      if (!atGap && !output.empty()) output.push_back(U' ');
      atGap = true;
    }
  }
  // Only a single trailing space can remain: leading gaps never produce one.
  while (!output.empty() && output.back() == U' ') output.pop_back();
  return foundation::utf8String(output);
}

std::size_t NormalizedFormHash::operator()(const NormalizedForm& form) const noexcept {
  std::size_t seed = std::hash<std::string>{}(form.normalized);
  combineHash(seed, std::hash<std::int64_t>{}(form.wordCount));
  combineHash(seed, form.matchedAlias ? 1 : 0);
  if (form.matchedAlias) combineHash(seed, std::hash<std::string>{}(*form.matchedAlias));
  return seed;
}

std::vector<NormalizedForm> normalizedForms(std::string_view text,
                                            const std::vector<std::string>& aliases) {
  std::vector<NormalizedForm> forms;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view source, std::optional<std::string> alias) {
    std::string normalized = normalizedForMatching(source);
    if (normalized.empty() || !seen.insert(normalized).second) return;
    // Counted before `normalized` is moved into the form.
    const std::int64_t words = countWords(normalized);
    forms.push_back(NormalizedForm{std::move(normalized), words, std::move(alias)});
  };
  // The text goes first, so an alias with the same normalization is the one dropped: "Wi-Fi" with
  // aliases "wi-fi" and "wifi" yields "wi-fi" without an alias and "wifi" with one.
  add(text, std::nullopt);
  for (const std::string& alias : aliases) add(alias, alias);
  return forms;
}

TermFormKey TermFormKey::of(const CustomVocabularyTerm& term) {
  // An absent alias list and an empty one give the same key; the weight and token ids play no
  // part.
  return TermFormKey{term.text, term.aliases.value_or(std::vector<std::string>{})};
}

std::size_t TermFormKeyHash::operator()(const TermFormKey& key) const noexcept {
  std::size_t seed = std::hash<std::string>{}(key.text);
  combineHash(seed, key.aliases.size());
  for (const std::string& alias : key.aliases) combineHash(seed, std::hash<std::string>{}(alias));
  return seed;
}

namespace {

std::vector<std::string> sharedAliases(const CustomVocabularyTerm& term,
                                       const std::vector<std::string>& group) {
  std::vector<std::string> aliases = group;
  // A vocabulary term's own aliases are already in its group, and normalizedForms drops the
  // repeats. For a term outside the vocabulary this line is what brings them in.
  if (term.aliases) aliases.insert(aliases.end(), term.aliases->begin(), term.aliases->end());
  return aliases;
}

}  // namespace

TermFormTable buildTermFormTable(const std::vector<CustomVocabularyTerm>& terms) {
  std::unordered_map<std::string, std::vector<std::string>> aliasesByLowercasedText;
  // The groups must be complete before forms are built, because a later term can add aliases to an
  // earlier one: an alias given only to "TENSOR" also reaches "Tensor".
  for (const CustomVocabularyTerm& term : terms) {
    auto& group = aliasesByLowercasedText[term.textLowercased];
    if (term.aliases) group.insert(group.end(), term.aliases->begin(), term.aliases->end());
  }
  TermFormTable table;
  for (const CustomVocabularyTerm& term : terms) {
    const auto aliases = sharedAliases(term, aliasesByLowercasedText[term.textLowercased]);
    table.insert_or_assign(TermFormKey::of(term), normalizedForms(term.text, aliases));
  }
  return table;
}

std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term,
                                            const TermFormTable& table,
                                            const std::vector<CustomVocabularyTerm>& terms) {
  if (auto found = table.find(TermFormKey::of(term)); found != table.end()) return found->second;
  std::vector<std::string> group;
  // Scanning in vocabulary order gives the aliases the same order as in buildTermFormTable, which
  // decides which of two equal normalizations names the form.
  for (const CustomVocabularyTerm& other : terms) {
    if (other.textLowercased == term.textLowercased && other.aliases) {
      group.insert(group.end(), other.aliases->begin(), other.aliases->end());
    }
  }
  return normalizedForms(term.text, sharedAliases(term, group));
}

bool isWordBoundary(std::string_view token) {
  return token.starts_with(wordBoundaryMark) || token.starts_with(' ');
}

std::string stripWordBoundaryPrefix(std::string_view token) {
  // Only one leading mark or space is removed, and the mark's bytes go together.
  if (token.starts_with(wordBoundaryMark))
    return std::string(token.substr(wordBoundaryMark.size()));
  if (token.starts_with(' ')) return std::string(token.substr(1));
  return std::string(token);
}

std::string matchingLeadingCapital(std::string_view replaced, std::string_view replacement) {
  if (replaced.empty() || replacement.empty()) return std::string(replacement);
  const auto replacedCharacters = foundation::graphemeClusters(replaced);
  const auto replacementCharacters = foundation::graphemeClusters(replacement);
  if (replacedCharacters.empty() || replacementCharacters.empty()) return std::string(replacement);
  if (!isUppercaseCharacter(replacedCharacters.front()) ||
      !isLowercaseCharacter(replacementCharacters.front())) {
    return std::string(replacement);
  }
  const std::string& first = replacementCharacters.front();
  // `first.size()` is in bytes, so the rest starts after the whole first character. "Protien"
  // replaced by "protein" gives "Protein".
  return foundation::uppercased(first) + std::string(replacement.substr(first.size()));
}

}  // namespace drovan
