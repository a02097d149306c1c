/*
 * Text helpers for comparing transcript phrases with vocabulary terms and for dressing a
 * replacement to fit the words it takes over. They keep no state and return new values. Trimming,
 * punctuation transfer and possessive endings work on grapheme clusters, so a letter is not parted
 * from its combining marks; apostrophe folding and word splitting work on bytes, which UTF-8
 * allows for the sequences they look for. The possessive logic builds on the others: trim, fold
 * apostrophes, normalize, then weigh similarity and edit distance before an ending is added.
 */
#include "ASR/CustomVocabulary/RescoringTextOperations.h"

#include <algorithm>

#include "Shared/Utils/StringUtils.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Characters = std::vector<std::string>;

// The straight double quote is in this set and in the trailing one, since it can open or close.
// Apostrophes are in neither, so they stay part of the word.
bool isLeadingPunctuation(const std::string& character) {
  static const std::vector<std::string> set = {"(",      "[",      "{",      "\"",
                                               "\u201C", "\u00AB", "\u00BF", "\u00A1"};
  return std::find(set.begin(), set.end(), character) != set.end();
}

bool isTrailingPunctuation(const std::string& character) {
  static const std::vector<std::string> set = {".", ",", "!", "?",  ";",      ":",     "\u2026",
                                               ")", "]", "}", "\"", "\u201D", "\u00BB"};
  return std::find(set.begin(), set.end(), character) != set.end();
}

char32_t firstScalar(const std::string& character) {
  const std::u32string scalars = foundation::unicodeScalars(character);
  return scalars.empty() ? U'\0' : scalars.front();
}

std::string joined(const Characters& characters, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) text += characters[i];
  return text;
}

// Apostrophes are exempt because the possessive check reads them after trimming: "James'," must
// become "James'", not "James". A cluster is judged by its first scalar.
bool isStrippablePunctuation(const std::string& character) {
  const char32_t scalar = firstScalar(character);
  if (scalar == U'\'' || scalar == U'\u2019') return false;
  return foundation::isPunctuation(scalar);
}

// Strips both ends and leaves inner punctuation alone. Text made only of strippable punctuation
// comes back empty.
std::string trimmedPunctuation(std::string_view text) {
  const Characters characters = foundation::graphemeClusters(text);
  std::size_t first = 0;
  std::size_t last = characters.size();
  while (first < last && isStrippablePunctuation(characters[first])) ++first;
  while (last > first && isStrippablePunctuation(characters[last - 1])) --last;
  return joined(characters, first, last);
}

// A single word has nothing before it, so the result is empty.
std::string withoutLastWord(std::string_view normalized) {
  const auto space = normalized.rfind(' ');
  return space == std::string_view::npos ? std::string() : std::string(normalized.substr(0, space));
}

}  // namespace

std::string preserveSurroundingPunctuation(std::string_view replacement,
                                           const std::vector<std::string>& originalWords) {
  // Empty words are dropped so that the first and last entries really carry the outer punctuation.
  // The pointers refer into originalWords and last only for this call.
  std::vector<const std::string*> present;
  for (const std::string& word : originalWords) {
    if (!word.empty()) present.push_back(&word);
  }
  if (present.empty() || replacement.empty()) return std::string(replacement);
  const Characters first = foundation::graphemeClusters(*present.front());
  const Characters last = foundation::graphemeClusters(*present.back());

  std::size_t trailingStart = last.size();
  while (trailingStart > 0 && isTrailingPunctuation(last[trailingStart - 1])) --trailingStart;
  const Characters trailing(last.begin() + static_cast<std::ptrdiff_t>(trailingStart), last.end());
  std::size_t leadingEnd = 0;
  while (leadingEnd < first.size() && isLeadingPunctuation(first[leadingEnd])) ++leadingEnd;
  const Characters leading(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(leadingEnd));
  // A word that is punctuation throughout gives no boundary between word and mark, so nothing is
  // carried over.
  if (trailing.size() == last.size() || leading.size() == first.size()) {
    return std::string(replacement);
  }

  Characters result = foundation::graphemeClusters(replacement);
  // The longest start of the trailing run that the replacement already ends with.
  std::size_t shared = std::min(trailing.size(), result.size());
  // Tries the largest overlap first. With trailing "!?" and replacement "Yahoo!", two characters
  // fail ("o!" is not "!?"), one matches, and only "?" is added: "Yahoo!?".
  while (shared > 0 &&
         !std::equal(trailing.begin(), trailing.begin() + static_cast<std::ptrdiff_t>(shared),
                     result.end() - static_cast<std::ptrdiff_t>(shared))) {
    --shared;
  }
  result.insert(result.end(), trailing.begin() + static_cast<std::ptrdiff_t>(shared),
                trailing.end());
  // The longest end of the leading run that the replacement already starts with.
  shared = std::min(leading.size(), result.size());
  // Mirror image of the trailing case: with leading marks ( and " before a replacement that
  // already opens with ", the overlap is one and only the bracket is inserted.
  while (shared > 0 && !std::equal(leading.end() - static_cast<std::ptrdiff_t>(shared),
                                   leading.end(), result.begin())) {
    --shared;
  }
  result.insert(result.begin(), leading.begin(),
                leading.end() - static_cast<std::ptrdiff_t>(shared));
  return joined(result, 0, result.size());
}

namespace rescoring {

std::string apostropheFolded(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  constexpr std::string_view curly = "\u2019";
  for (std::size_t i = 0; i < text.size();) {
    // A multi-byte UTF-8 sequence cannot match in the middle of another character, so stepping by
    // single bytes is enough. Near the end substr returns a shorter piece, which simply does not
    // match.
    if (text.substr(i, curly.size()) == curly) {
      folded += '\'';
      i += curly.size();
    } else {
      folded += text[i++];
    }
  }
  return folded;
}

std::string lettersAndDigits(std::string_view text) {
  std::string kept;
  for (const std::string& character : foundation::graphemeClusters(text)) {
    // Only the first scalar is tested but the whole cluster is kept, so a letter written with a
    // separate combining accent keeps that accent.
    const char32_t scalar = firstScalar(character);
    if (foundation::isLetter(scalar) || foundation::isNumber(scalar)) kept += character;
  }
  return kept;
}

// Detects the ending in a folded, lowercased copy but cuts the characters from the trimmed
// original. "James's" replaced by "James" gives "James's"; without a possessive ending the
// replacement returns as it came.
std::string possessiveAdjustedReplacement(std::string_view replacement, std::string_view original) {
  const std::string trimmed = trimmedPunctuation(original);
  const std::string low = foundation::lowercased(apostropheFolded(trimmed));
  std::size_t endingLength = 0;
  if (low.ends_with("'s")) {
    endingLength = 2;
  } else if (low.ends_with("s'")) {
    endingLength = 1;
  } else {
    return std::string(replacement);
  }
  const Characters trimmedCharacters = foundation::graphemeClusters(trimmed);
  // Fewer than three characters is little more than the ending itself, with no base worth
  // comparing.
  if (trimmedCharacters.size() < 3) return std::string(replacement);
  const std::string t = normalizedForMatching(apostropheFolded(replacement));
  // A replacement already ending in a possessive or an apostrophe must not get a second one.
  if (t.ends_with("'s") || t.ends_with("'")) return std::string(replacement);

  const std::string base = joined(trimmedCharacters, 0, trimmedCharacters.size() - endingLength);
  const std::string bn = normalizedForMatching(apostropheFolded(base));
  // In a phrase of several words the ending sits on the last one. It carries over only if that
  // word makes the phrase more like the term: for "acme cloud's" replaced by "Acme", "acme" alone
  // matches better than "acmecloud", so nothing is added.
  if (bn.find(' ') != std::string::npos) {
    const std::string termLetters = lettersAndDigits(t);
    const float whole = VocabularyRescorer::stringSimilarity(lettersAndDigits(bn), termLetters);
    const float head =
        VocabularyRescorer::stringSimilarity(lettersAndDigits(withoutLastWord(bn)), termLetters);
    if (!(whole > head)) return std::string(replacement);
  }
  if (endingLength == 2) {
    // The heard "'s" may be the term's own final s. For "adam's" and "Adams", the base "adam" is
    // at distance 0 from "adam" and 1 from "adams", so "Adams" stays. For "james's" and "James"
    // the base equals the term, so the ending is added.
    if (t.ends_with('s')) {
      const std::string_view tWithoutS = std::string_view(t).substr(0, t.size() - 1);
      if (StringUtils::levenshteinDistance(bn, tWithoutS) <
          StringUtils::levenshteinDistance(bn, t)) {
        return std::string(replacement);
      }
    }
    // The replaced phrase's own apostrophe and letter case carry over.
    return std::string(replacement) +
           joined(trimmedCharacters, trimmedCharacters.size() - 2, trimmedCharacters.size());
  }
  // The s before the apostrophe belongs to the base, so a bare apostrophe fits only a term that
  // itself ends in s.
  return t.ends_with('s') ? std::string(replacement) + "'" : std::string(replacement);
}

// The order of arguments matters: "acme's" matches "acme", but "acme" does not match "acme's".
// "james'" matches "james" because only the apostrophe is dropped.
bool phrasesMatchIgnoringPossessive(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.ends_with("'s") && !b.ends_with("'s") && a.substr(0, a.size() - 2) == b) return true;
  if (a.ends_with("s'") && b.ends_with('s')) return a.substr(0, a.size() - 1) == b;
  return false;
}

std::string joinedWords(const std::vector<std::string>& words,
                        std::span<const std::int64_t> indices) {
  std::string text;
  for (std::int64_t index : indices) {
    const std::string& word = words[static_cast<std::size_t>(index)];
    if (word.empty()) continue;
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// Each index must be valid for words, as no bounds are checked. Empty words are kept, so the
// result lines up with indices.
std::vector<std::string> wordTexts(std::span<const std::int64_t> indices,
                                   const std::vector<VocabularyRescorer::WordTiming>& words) {
  std::vector<std::string> texts;
  texts.reserve(indices.size());
  for (std::int64_t index : indices) texts.push_back(words[static_cast<std::size_t>(index)].word);
  return texts;
}

bool anyFormSimilar(const std::vector<NormalizedForm>& forms, std::string_view a,
                    std::string_view b) {
  return std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& form) {
    return VocabularyRescorer::stringSimilarity(a, form.normalized) >= 0.9f ||
           VocabularyRescorer::stringSimilarity(b, form.normalized) >= 0.9f;
  });
}

// "wi-fi 6" gives "wi", "fi" and "6". Unless empty pieces are omitted, "a--b" yields one between
// the hyphens and an empty text yields a single empty piece.
std::vector<std::string> splitAtSpacesAndHyphens(std::string_view text, bool omittingEmpty) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (c == ' ' || c == '-') {
      if (!omittingEmpty || !piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!omittingEmpty || !piece.empty()) pieces.push_back(piece);
  return pieces;
}

}  // namespace rescoring
}  // namespace drovan
