// How one chunk of words becomes phonemes: phrase matching, context tags and phrasing breaks,
// then positional forms chosen from right to left so that every word knows what follows it.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TTS/LuxTTS/LuxTtsG2p.h"
#include "TTS/LuxTTS/LuxTtsG2pSymbols.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Item = LuxTtsG2p::Item;
using PhraseEntry = LuxTtsG2p::PhraseEntry;
using Row = LuxTtsG2p::Row;

using luxtts_g2p::isUpper;

constexpr std::string_view kPrimary = "ˈ";

// Expects a single scalar, which is what firstPhoneme() delivers; a longer string or none counts
// as no vowel.
bool isVowelSymbol(const std::optional<std::string>& phoneme) {
  if (!phoneme) return false;
  const auto scalars = foundation::unicodeScalars(*phoneme);
  return scalars.size() == 1 && luxtts_g2p::isVowel(scalars[0]);
}

// An all-capital word of several letters that the word sets do not ask to look up.
bool readLetterByLetter(std::string_view word, const LuxTtsG2p::WordSet& allcapsWords) {
  // Digits also equal their upper-case form, so the letter check below is still needed. The length
  // test leaves "I" and "A" to the ordinary lookup.
  if (foundation::graphemeCount(word) < 2 || foundation::uppercased(word) != word) return false;
  for (char32_t c : foundation::unicodeScalars(word))
    if (!foundation::isLetter(c)) return false;
  return !allcapsWords.contains(foundation::lowercased(word));
}

// Where a unit stands and what follows it, for choosing among a row's forms.
struct Place {
  bool atEnd = false;
  bool isFirst = false;
  // False for the last part of a compound, which follows other parts and so must not take the
  // chunk-opening form.
  bool allowStart = true;
  // A reference, so a Place must not outlive the optional it was built from; callers build it only
  // for the duration of a chooseForm() call.
  const std::optional<std::string>& nextPhoneme;
  bool breakAfter = false;
};

// A row's form for its place. `stressAfter` is cleared when the unstressed form is taken.
std::string chooseForm(const Row& row, const Place& place, bool& stressAfter) {
  // The chunk's end outranks everything else, including the start form of a word that stands alone
  // in its chunk.
  if (place.atEnd) return row.final.value_or(row.mid);
  const bool beforeVowel = isVowelSymbol(place.nextPhoneme);
  if (!row.unstr || stressAfter || place.breakAfter) {
    // Before a break the next sound does not link to this word, so the linking forms below are
    // passed over. Without a break, linking to "ɹ" or a vowel comes before the start form.
    if (place.breakAfter) return row.pause.value_or(row.mid);
    if (place.nextPhoneme == "ɹ" && row.rvar) return *row.rvar;
    if (beforeVowel && row.vowel) return *row.vowel;
    if (place.isFirst && place.allowStart && row.start) return *row.start;
    return row.mid;
  }
  std::string form = *row.unstr;
  // A linking sound of the full form ("ɹ", or a flap in place of the last sound) carries over
  // to the unstressed form when that form ends in the same sound.
  if (row.vowel && beforeVowel && !row.mid.empty()) {
    // Compares and cuts whole grapheme clusters, so a base letter and its combining marks stay
    // together. The non-empty `mid` checked above makes back() valid.
    const auto midCharacters = foundation::graphemeClusters(row.mid);
    const auto unstrCharacters = foundation::graphemeClusters(form);
    const std::string& last = midCharacters.back();
    const bool sameEnding = !unstrCharacters.empty() && unstrCharacters.back() == last;
    const std::string midWithoutLast = row.mid.substr(0, row.mid.size() - last.size());
    // With `mid` "ðɛə", `vowel` "ðɛəɹ" and `unstr` "ðə", the endings agree on "ə" and the result
    // is "ðəɹ".
    if (*row.vowel == row.mid + "ɹ" && sameEnding) {
      form += "ɹ";
    } else if (*row.vowel == midWithoutLast + "ɾ" && sameEnding) {
      // With `mid` "ɪt", `vowel` "ɪɾ" and `unstr` "ət", the final "t" is replaced and the result
      // is "əɾ".
      form = form.substr(0, form.size() - unstrCharacters.back().size()) + "ɾ";
    }
  }
  stressAfter = false;
  return form;
}

enum class UnitKind { phrase, word, hyph, literal };

// Covers the items from `first` up to, but not including, `first + count`; only a phrase has a
// count above 1.
struct Unit {
  UnitKind kind = UnitKind::word;
  std::size_t first = 0;
  std::size_t count = 1;
  // Points into phrases_, which does not change while a chunk is read; null for every other kind.
  const PhraseEntry* phrase = nullptr;
  std::optional<std::string> tag;
  // The break lies before this unit, so the unit to its left is the one that sees it as
  // breakAfter.
  bool pause = false;
};

bool accepts(const PhraseEntry& entry, bool atEnd, bool isFirst) {
  // Acceptance does not promise a fitting form: an entry with only `vowel` is accepted before a
  // consonant too, and phrasePhonemes() then reads its words one by one.
  if (entry.mid || entry.midcap || entry.vowel || entry.rvar) return true;
  if (atEnd && entry.final) return true;
  return isFirst && (entry.start || entry.startcap) && !(entry.atEndOnly && !atEnd);
}

}  // namespace

std::optional<std::string> LuxTtsG2p::flagKey(std::string_view word) {
  const std::string k = luxtts_g2p::foldingApostrophes(foundation::lowercased(word));
  if (k == "i" && word != "I") return std::nullopt;
  // These three must come before the general "n't" rule, which would cut them to "wo", "ca" and
  // "sha"; it suits "don't", giving "do".
  if (k == "won't") return "will";
  if (k == "can't") return "can";
  if (k == "shan't") return "shall";
  if (k.ends_with("n't")) return k.substr(0, k.size() - 3);
  if (k.ends_with("'ll")) return "will";
  if (k.ends_with("'ve")) return "have";
  // A possessive is not told apart from a contraction, so "dog's" gives "is" as well.
  if (k.ends_with("'s")) return "is";
  return k;
}

std::optional<std::string> LuxTtsG2p::homographContext(std::string_view word, int verbCount,
                                                       int verbsCount, int nounCount,
                                                       int pastCount) {
  // The order sets the precedence when several counters are still running. The `verbs` counter
  // speaks only for a word ending in "s"; for others the search goes on to past and noun.
  if (verbCount > 0) return "verb";
  if (verbsCount > 0 && foundation::lowercased(word).ends_with('s')) return "verb";
  if (pastCount > 0) return "past";
  if (nounCount > 0) return "noun";
  return std::nullopt;
}

std::string LuxTtsG2p::phrasePhonemes(const PhraseEntry& entry,
                                      const std::vector<std::string>& words, bool atEnd,
                                      bool isFirst, const std::optional<std::string>& nextPhoneme,
                                      bool breakFollows) const {
  bool capital = false;
  if (!words.empty()) {
    const auto scalars = foundation::unicodeScalars(words.front());
    capital = !scalars.empty() && isUpper(scalars.front());
  }
  // Start forms are tried before the final form, so they win when the phrase fills the whole
  // chunk.
  if (isFirst) {
    if (capital && entry.startcap) return *entry.startcap;
    if (entry.start) return *entry.start;
  }
  if (atEnd && entry.final) return *entry.final;
  if (nextPhoneme && !atEnd && !breakFollows) {
    if (*nextPhoneme == "ɹ" && entry.rvar) return *entry.rvar;
    if (isVowelSymbol(nextPhoneme) && entry.vowel) return *entry.vowel;
  }
  // At the chunk's end the middle forms are not used: an entry without `final` or a usable start
  // form goes to the word-by-word reading, whose last word can take its own final form.
  if (!atEnd) {
    if (capital && entry.midcap) return *entry.midcap;
    if (entry.mid) return *entry.mid;
  }
  // No form fits: the words one by one, the last in its chunk-final form.
  std::string out;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) out += ' ';
    if (const auto row = lookupRow(words[k])) {
      out += atEnd && k + 1 == words.size() ? row->final.value_or(row->mid) : row->mid;
    } else {
      out += fallbackPhonemes(words[k]);
    }
  }
  return out;
}

// `stressAfter` is a copy here, so whatever chooseForm() does to it stays inside this call.
std::string LuxTtsG2p::compoundPhonemes(const std::vector<std::string>& parts, bool atEnd,
                                        bool isFirst, const std::optional<std::string>& nextPhoneme,
                                        bool breakFollows, bool stressAfter) const {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += '-';
    joined += part;
  }
  if (const auto row = lookupRow(joined))
    return chooseForm(*row, {atEnd, isFirst, true, nextPhoneme, breakFollows}, stressAfter);
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string& part = parts[k];
    const auto row = lookupRow(part);
    // Parts before the last take their plain `mid`, since neither the chunk's end nor the next
    // unit's sound touches them. The parts are joined without spaces.
    if (k + 1 < parts.size()) {
      out += row ? row->mid : fallbackPhonemes(part);
    } else if (readLetterByLetter(part, allcapsWords_)) {
      out += spellLetters(part);
    } else if (row) {
      out += chooseForm(*row, {atEnd, isFirst, false, nextPhoneme, breakFollows}, stressAfter);
    } else {
      out += fallbackPhonemes(part);
    }
  }
  return out;
}

// The result has one entry per unit, so it can be shorter than `items`: a matched phrase of three
// words yields one string.
std::vector<std::string> LuxTtsG2p::phonemizeChunk(const std::vector<Item>& items,
                                                   const std::vector<bool>& bracketFlags) const {
  const std::size_t count = items.size();
  const auto bracketBefore = [&](std::size_t i) {
    // A flag list shorter than the items is allowed; the absent flags read as false.
    return i < bracketFlags.size() && bracketFlags[i];
  };
  const auto isWord = [&](std::size_t i) { return items[i].kind == Item::Kind::word; };
  // Each word lower-cased once, for phrase keys, pause words and homographs.
  std::vector<std::string> lowered(count);
  for (std::size_t i = 0; i < count; ++i)
    if (isWord(i)) lowered[i] = foundation::lowercased(items[i].text);

  // Units, left to right: the longest phrase that starts at a word and is usable there.
  std::vector<Unit> units;
  for (std::size_t j = 0; j < count;) {
    if (items[j].kind == Item::Kind::hyph || items[j].kind == Item::Kind::literal) {
      Unit unit;
      unit.kind = items[j].kind == Item::Kind::hyph ? UnitKind::hyph : UnitKind::literal;
      unit.first = j;
      units.push_back(std::move(unit));
      ++j;
      continue;
    }
    const std::size_t limit = std::min(maxPhraseLength_, count - j);
    const PhraseEntry* matched = nullptr;
    std::size_t length = 1;
    // Goes from longest to shortest, so a three-word phrase wins over the two-word phrase it
    // begins with. It stops at 2, so a single word goes to the lexicon and not to the phrase
    // table.
    for (std::size_t n = limit; n >= 2 && !matched; --n) {
      bool usable = true;
      std::string key;
      for (std::size_t i = j; i < j + n && usable; ++i) {
        // A phrase cannot take in a compound or a literal, nor run across a quotation mark or
        // bracket; one before its first word does no harm.
        usable = isWord(i) && (i == j || !bracketBefore(i));
        if (!usable) break;
        if (i > j) key += ' ';
        key += lowered[i];
      }
      if (!usable) continue;
      const auto it = phrases_.find(key);
      // A phrase unusable at this place does not end the search; a shorter one may still fit.
      if (it == phrases_.end() || !accepts(it->second, j + n == count, j == 0)) continue;
      matched = &it->second;
      length = n;
    }
    Unit unit;
    unit.kind = matched ? UnitKind::phrase : UnitKind::word;
    unit.first = j;
    unit.count = length;
    unit.phrase = matched;
    units.push_back(std::move(unit));
    j += length;
  }

  // Context tags for homographs and phrasing breaks before pause words, left to right.
  int verb = 0, verbs = 0, noun = 0, past = 0;
  std::size_t run = 0;
  for (auto& unit : units) {
    // `run` counts the items since the last break; a bracket before the unit starts the count
    // again.
    std::size_t sinceBreak = bracketBefore(unit.first) ? 0 : run;
    if (unit.kind == UnitKind::word) {
      const std::string& word = items[unit.first].text;
      // Read before this word updates the counters, so the tag depends only on what came earlier.
      unit.tag = homographContext(word, verb, verbs, noun, past);
      // A break needs at least two items before it and a word after it, so a pause word that ends
      // the chunk adds none. In "we sat down and ate", with "and" a pause word and no phrase
      // matched, three items precede it and the break is set.
      if (pauseWords_.contains(lowered[unit.first]) && sinceBreak >= 2 && unit.first + 1 != count) {
        unit.pause = true;
        sinceBreak = 0;
      }
    }
    // Words inside a phrase move the counters one by one, while compounds and literals leave them
    // untouched.
    for (std::size_t i = unit.first; i < unit.first + unit.count; ++i) {
      if (!isWord(i)) continue;
      const auto key = flagKey(items[i].text);
      if (key) {
        if (pastf_.contains(*key)) {
          verb = 0, noun = 0, past = 3;
        } else if (verbf_.contains(*key)) {
          verbs = 0, verb = 2, noun = 0;
        } else if (verbsf_.contains(*key)) {
          past = 0, verb = 0, noun = 0, verbs = 2;
        } else if (nounf_.contains(*key)) {
          past = 0, verbs = 0, verb = 0, noun = 2;
        }
      }
      // A word in verbextend_ freezes the counters, so a context set before it still reaches the
      // word after it.
      if (!(key && verbextend_.contains(*key))) {
        for (int* counter : {&verb, &verbs, &noun, &past})
          if (*counter > 0) --*counter;
      }
    }
    if (!unit.pause) sinceBreak += unit.count;
    run = sinceBreak;
  }

  // Realization, right to left.
  std::vector<std::string> out(units.size());
  std::optional<std::string> nextPhoneme;
  bool breakAfter = false, stressAfter = false, stressAnywhereAfter = false;
  // The test comes before the decrement, so the unsigned index ends at 0 without wrapping and an
  // empty chunk skips the loop.
  for (std::size_t u = units.size(); u-- > 0;) {
    const Unit& unit = units[u];
    const std::size_t end = unit.first + unit.count;
    const bool atEnd = end == count, isFirst = unit.first == 0;
    const Item& item = items[unit.first];
    std::string result;
    switch (unit.kind) {
      case UnitKind::word: {
        const std::string& word = item.text;
        // Spelling out comes before homographs and the lexicon, so an all-capital word does not
        // take its row unless allcapsWords_ lists it.
        if (readLetterByLetter(word, allcapsWords_)) {
          result = spellLetters(word);
          break;
        }
        // A homograph form is used whatever the word's place. If the word has no form for this
        // tag, the ordinary lookup follows.
        if (unit.tag) {
          const auto forms = homographs_.find(lowered[unit.first]);
          if (forms != homographs_.end()) {
            if (const auto it = forms->second.find(*unit.tag); it != forms->second.end()) {
              result = it->second;
              break;
            }
          }
        }
        if (const auto row = lookupRow(word)) {
          result = chooseForm(*row, {atEnd, isFirst, true, nextPhoneme, breakAfter}, stressAfter);
        } else {
          result = fallbackPhonemes(word);
        }
        break;
      }
      case UnitKind::phrase: {
        std::vector<std::string> words;
        // The original spelling is passed on because phrasePhonemes() looks at the first word's
        // capital.
        for (std::size_t i = unit.first; i < end; ++i) words.push_back(items[i].text);
        result = phrasePhonemes(*unit.phrase, words, atEnd, isFirst, nextPhoneme, breakAfter);
        break;
      }
      case UnitKind::hyph: {
        const bool before = stressAnywhereAfter;
        result = compoundPhonemes(item.parts, atEnd, isFirst, nextPhoneme, breakAfter,
                                  stressAnywhereAfter);
        stressAfter = before;
        break;
      }
      case UnitKind::literal:
        result = item.text;
        break;
    }
    if (result.find(kPrimary) != std::string::npos) stressAfter = stressAnywhereAfter = true;
    // A unit that produced nothing resets this to none, so the word to its left gets no linking
    // form rather than one for a sound further on.
    nextPhoneme = firstPhoneme(result);
    // Set for the next turn, which handles the unit to the left; this unit has already used the
    // old value.
    breakAfter = unit.pause || bracketBefore(unit.first);
    out[u] = std::move(result);
  }
  return out;
}

}  // namespace drovan
