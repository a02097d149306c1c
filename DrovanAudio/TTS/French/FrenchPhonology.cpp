/*
 * Corrects and extends French phoneme strings by rules that look at the spelling as well as the
 * sounds: vowel quality, schwas, stress marks, spelled-out acronyms and liaison consonants.
 * Phonemes are handled as Unicode scalars, so indexes count scalars and not bytes, while written
 * words are split into grapheme clusters. The spelling rules compare with lowercase letters, so
 * words have to arrive lowercased, except in the acronym test. Patterns go through one locked
 * cache, the only state that changes between calls.
 */
#include "TTS/French/FrenchPhonology.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "foundation/RegularExpression.h"
#include "foundation/Unicode.h"

namespace drovan::FrenchPhonology {
namespace {

constexpr char32_t kPrimary = U'ˈ';
constexpr char32_t kSecondary = U'ˌ';
// A nasal vowel is two scalars, the plain vowel and then this mark. Rules therefore look one
// scalar ahead to tell ɔ from ɔ̃.
constexpr char32_t kTilde = U'\u0303';

bool isStressMark(char32_t c) { return c == kPrimary || c == kSecondary; }
// The list has the phonetic ɡ, not the ASCII g, which is why adjustPhonemes() converts g before
// any rule runs.
bool isConsonant(char32_t c) {
  return std::u32string_view(U"bdfɡklmnpstvzʃʒʁjwɲŋ").find(c) != std::u32string_view::npos;
}
bool isLiquidOrGlide(char32_t c) { return c == U'ʁ' || c == U'l' || c == U'j'; }

std::string utf8(std::u32string_view scalars) { return foundation::utf8String(scalars); }
std::u32string scalarsOf(std::string_view text) { return foundation::unicodeScalars(text); }

// Compiled patterns are kept for the process: the rules use a handful of fixed ones. A pattern
// that does not compile is kept as null and matches nothing.
const foundation::RegularExpression* compiled(std::string_view pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<foundation::RegularExpression>, std::less<>> cache;
  // The lock covers lookup and compilation only. The returned pointer outlives it because entries
  // are not erased and the map owns each expression through a pointer.
  std::lock_guard lock(mutex);
  auto found = cache.find(pattern);
  if (found != cache.end()) return found->second.get();
  std::unique_ptr<foundation::RegularExpression> regex;
  try {
    regex = std::make_unique<foundation::RegularExpression>(pattern);
  } catch (const foundation::RegularExpressionError&) {
  }
  return cache.emplace(std::string(pattern), std::move(regex)).first->second.get();
}

bool matches(std::string_view pattern, std::string_view text) {
  const foundation::RegularExpression* regex = compiled(pattern);
  return regex && regex->firstMatch(text).has_value();
}

std::string replaced(std::string_view pattern, std::string_view text, std::string_view with,
                     bool all) {
  const foundation::RegularExpression* regex = compiled(pattern);
  if (!regex) return std::string(text);
  if (all) return regex->replacingMatches(text, with);
  // Only the first match is replaced, and its range is in bytes, as substr needs.
  const auto match = regex->firstMatch(text);
  if (!match) return std::string(text);
  std::string out(text.substr(0, match->range.offset));
  out += with;
  out += text.substr(match->range.offset + match->range.length);
  return out;
}

using Set = std::unordered_set<std::string>;

const std::unordered_map<std::string, std::string>& letterNames() {
  static const std::unordered_map<std::string, std::string> table{
      {"a", "a"},     {"b", "be"}, {"c", "se"}, {"d", "de"}, {"e", "ə"},       {"f", "ɛf"},
      {"g", "ʒe"},    {"h", "aʃ"}, {"i", "i"},  {"j", "ʒi"}, {"k", "ka"},      {"l", "ɛl"},
      {"m", "ɛm"},    {"n", "ɛn"}, {"o", "o"},  {"p", "pe"}, {"q", "ky"},      {"r", "ɛʁ"},
      {"s", "ɛs"},    {"t", "te"}, {"u", "y"},  {"v", "ve"}, {"w", "dubləve"}, {"x", "iks"},
      {"y", "iɡʁɛk"}, {"z", "zɛd"}};
  return table;
}

const Set& zLiaisonWords() {
  static const Set set{"plus",     "nous",   "vous",  "sous",  "dans", "pas",    "mais",
                       "très",     "jamais", "trois", "moins", "puis", "depuis", "alors",
                       "toujours", "après",  "dès",   "chez",  "assez"};
  return set;
}

// Spelled without apostrophes, since liaisonForm() removes them first: "l'un" is looked up as
// "lun".
const Set& nLiaisonWords() {
  static const Set set{"en",    "on",   "un",  "bien",    "son",   "mon", "ton",
                       "aucun", "rien", "bon", "certain", "plein", "lun"};
  return set;
}

// Words in -d belong here too, because a written d links as t: "quand", kɑ̃, becomes kɑ̃t.
const Set& tLiaisonWords() {
  static const Set set{"tout", "sont",  "ont",    "fait",  "peut",  "doit",    "vont",   "font",
                       "dont", "quand", "grand",  "petit", "avant", "pendant", "devant", "était",
                       "est",  "soit",  "furent", "sept",  "huit",  "vingt",   "fort",   "trop"};
  return set;
}

std::string replaceLastCharacter(std::string_view phonemes, std::string_view with) {
  auto characters = foundation::graphemeClusters(phonemes);
  if (characters.empty()) return std::string(phonemes);
  characters.back() = std::string(with);
  std::string out;
  for (const auto& c : characters) out += c;
  return out;
}

// The mark goes directly before the vowel, not before the syllable's consonants: bato becomes
// batˈo. Without a vowel the text comes back unchanged.
std::string insertMark(std::string_view phonemes, char32_t mark) {
  std::u32string scalars = scalarsOf(phonemes);
  auto index = stressVowelIndex(scalars);
  if (!index) return std::string(phonemes);
  scalars.insert(scalars.begin() + static_cast<std::ptrdiff_t>(*index), mark);
  return utf8(scalars);
}

}  // namespace

std::string stripStressMarks(std::string_view phonemes) {
  std::u32string out;
  for (char32_t c : scalarsOf(phonemes)) {
    if (!isStressMark(c)) out.push_back(c);
  }
  return utf8(out);
}

std::optional<char32_t> firstNonStressScalar(std::string_view phonemes) {
  for (char32_t c : scalarsOf(phonemes)) {
    if (!isStressMark(c)) return c;
  }
  return std::nullopt;
}

// The index counts stress marks as well, so it fits the scalars of the same unstripped string.
std::optional<std::size_t> lastNonStressIndex(std::string_view phonemes) {
  const std::u32string scalars = scalarsOf(phonemes);
  for (std::size_t i = scalars.size(); i-- > 0;) {
    if (!isStressMark(scalars[i])) return i;
  }
  return std::nullopt;
}

bool isVowel(char32_t c) {
  return std::u32string_view(U"aeiouyøœɛɔɑəɜ").find(c) != std::u32string_view::npos;
}

// Stress falls on the last vowel, but a final schwa passes it back to the vowel before: tablə
// gives index 1, the a. A schwa with no vowel before it takes the stress itself, as in lə.
std::optional<std::size_t> stressVowelIndex(std::u32string_view scalars) {
  for (std::size_t i = scalars.size(); i-- > 0;) {
    if (!isVowel(scalars[i])) continue;
    if (scalars[i] != U'ə') return i;
    for (std::size_t j = i; j-- > 0;) {
      if (isVowel(scalars[j])) return j;
    }
    return i;
  }
  return std::nullopt;
}

// Marks already present are not removed; a string that has one ends up with two unless
// stripStressMarks() runs first.
std::string applyStress(std::string_view phonemes, Stress stress) {
  if (stress == Stress::none) return std::string(phonemes);
  return insertMark(phonemes, stress == Stress::primary ? kPrimary : kSecondary);
}

bool isAcronym(std::string_view text) {
  if (foundation::uppercased(text) != text) return false;
  const std::string lower = foundation::lowercased(text);
  // Text without cased letters, such as "123" or the empty string, equals both its forms and is no
  // acronym.
  if (lower == text) return false;
  const auto characters = foundation::graphemeClusters(text);
  if (characters.size() >= 2 && characters.size() <= 5) {
    static const Set spelledVowels = [] {
      Set out;
      for (const auto& c : foundation::graphemeClusters("AEIOUYÀÂÉÈÊËÎÏÔÛÙÜ")) out.insert(c);
      return out;
    }();
    // A vowel means the word can be read out: "TGV" is spelled, "ONU" is not.
    return std::none_of(characters.begin(), characters.end(),
                        [](const std::string& c) { return spelledVowels.count(c) > 0; });
  }
  // "A" and "Y" are left out because they are French words by themselves.
  return characters.size() == 1 && letterNames().count(lower) > 0 && text != "A" && text != "Y";
}

std::string spellAcronym(std::string_view lowerWord) {
  std::vector<std::string> names;
  for (const auto& character : foundation::graphemeClusters(lowerWord)) {
    auto name = letterNames().find(character);
    if (name != letterNames().end()) names.push_back(name->second);
  }
  std::string out;
  // The last name takes the primary stress and the others the secondary: "tgv" gives tˌeʒˌevˈe.
  // Names are gathered first, so a trailing character without a name can't take the primary mark's
  // place.
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += i + 1 < names.size() ? insertMark(names[i], kSecondary)
                                : applyStress(names[i], Stress::primary);
  }
  return out;
}

namespace {

// Restores a schwa written as the second letter but missing from the sounds: "petit" with pti
// becomes pəti. A doubled consonant after the e, as in "belle", rules it out, and so does a liquid
// or glide as the second sound.
void insertSchwa(std::u32string& scalars, std::string_view word) {
  const auto letters = foundation::graphemeClusters(word);
  if (scalars.size() < 2 || letters.size() < 3 || letters[1] != "e") return;
  auto among = [](const std::string& letter, std::string_view set) {
    return letter.size() == 1 && set.find(letter[0]) != std::string_view::npos;
  };
  if (among(letters[0], "aeiouy") || among(letters[2], "aeiouysx")) return;
  if (letters.size() != 3 && letters[2] == letters[3]) return;
  if (isConsonant(scalars[0]) && isConsonant(scalars[1]) && !isLiquidOrGlide(scalars[1])) {
    scalars.insert(scalars.begin() + 1, U'ə');
  }
}

void openDoubledE(std::u32string& scalars, std::string_view word) {
  // Each doubled consonant opens at most one e, the first still closed before that sound: "belle"
  // with bel becomes bɛl.
  for (const auto& capture : captures("e(ll|ss|tt|nn|mm|rr)", word)) {
    const char32_t x = capture == "rr" ? U'ʁ' : static_cast<char32_t>(capture[0]);
    for (std::size_t i = 0; i + 1 < scalars.size(); ++i) {
      if (scalars[i] == U'e' && scalars[i + 1] == x) {
        scalars[i] = U'ɛ';
        break;
      }
    }
  }
}

void adjustVowelQuality(std::u32string& scalars, std::string_view word) {
  // One stress index serves the whole loop because the replacements swap one scalar for another
  // and shift nothing.
  const auto stress = stressVowelIndex(scalars);
  const bool doubledO = matches("o(mm|nn|pp|ll|tt|rr|ff|cc)", word);
  const bool wordHasOe = word.find("œ") != std::string_view::npos;
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const bool nasal = i + 1 < scalars.size() && scalars[i + 1] == kTilde;
    const bool beforeStress = stress && i < *stress;
    if (scalars[i] == U'œ' && !nasal) {
      const bool closingNext =
          i + 1 < scalars.size() &&
          std::u32string_view(U"vptb").find(scalars[i + 1]) != std::u32string_view::npos;
      if (beforeStress || (closingNext && !wordHasOe)) scalars[i] = U'ø';
    } else if (scalars[i] == U'ɔ' && !nasal && beforeStress) {
      // ɔ closes to o only in an open syllable before the stress: pɔzisjɔ̃ becomes pozisjɔ̃. In
      // pɔʁtaj the pair ʁt closes the syllable, and in "donner" the doubled n keeps ɔ.
      const bool closedSyllable = i + 2 < scalars.size() && isConsonant(scalars[i + 1]) &&
                                  isConsonant(scalars[i + 2]) && !isLiquidOrGlide(scalars[i + 2]);
      if (!closedSyllable && !doubledO) scalars[i] = U'o';
    }
  }
}

void deleteSchwas(std::u32string& scalars) {
  if (scalars.size() <= 4) return;
  for (std::size_t i = 2; i + 2 < scalars.size(); ++i) {
    // Drops a schwa between single consonants with a vowel on either side: samədi becomes samdi.
    // After a nasal vowel it stays, since the scalar two back is then the tilde. Starting at 2
    // also spares the schwa from insertSchwa().
    if (scalars[i] == U'ə' && isConsonant(scalars[i - 1]) && isConsonant(scalars[i + 1]) &&
        isVowel(scalars[i - 2]) && isVowel(scalars[i + 2])) {
      scalars.erase(scalars.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

}  // namespace

std::string adjustPhonemes(std::string_view phonemes, std::string_view word) {
  std::u32string scalars;
  for (char32_t c : scalarsOf(phonemes)) {
    if (c == U'ʼ' || c == U'ⁿ') continue;
    scalars.push_back(c == U'g' ? U'ɡ' : c == U'ɥ' ? U'y' : c);
  }
  // Undoes devoicing where a b is written: "absent" with apsɑ̃ becomes absɑ̃.
  if (matches("b[tsc]", word))
    scalars = scalarsOf(replaced("p(?=[tsk])", utf8(scalars), "b", false));
  insertSchwa(scalars, word);
  openDoubledE(scalars, word);
  adjustVowelQuality(scalars, word);
  deleteSchwas(scalars);

  // Splitting ɲ waits until the schwa rule has run, because that rule counts ɲ as one consonant.
  // At the end of a word ɲ is split only after a, e or ɛ.
  std::string out = replaced("ɲ(?!$)", utf8(scalars), "nj", true);
  out = replaced("(?<=[aeɛ])ɲ$", out, "nj", true);
  // The glide goes after a consonant plus l or ʁ: plije becomes plie.
  out = replaced("(?<=[bdfɡkpstv][lʁ])ij(?=[aeiouyøœɛɔɑə])", out, "i", true);

  // Lengthens a stressed o or y written with a circumflex in the last sounded syllable: "côte"
  // with kot becomes koːt. "hôtel" fails the pattern because an l follows its e.
  if (matches("[ôû][^aeiouyéèêàâîôû]*e?s?$", word)) {
    std::u32string final = scalarsOf(out);
    auto stress = stressVowelIndex(final);
    if (stress && (final[*stress] == U'o' || final[*stress] == U'y')) {
      final.insert(final.begin() + static_cast<std::ptrdiff_t>(*stress) + 1, U'ː');
      out = utf8(final);
    }
  }
  return out;
}

std::string liaisonForm(std::string_view word, std::string_view phonemes) {
  std::string w(word);
  std::erase(w, '\'');
  const auto letters = foundation::graphemeClusters(w);
  if (letters.empty()) return std::string(phonemes);
  const auto last = lastNonStressIndex(phonemes);
  if (!last) return std::string(phonemes);
  const char32_t p = scalarsOf(phonemes)[*last];
  const std::string& letter = letters.back();
  const std::string out(phonemes);

  if (letter == "s" || letter == "x" || letter == "z") {
    // The final consonant is already heard, so "six" turns sis into siz instead of gaining a
    // sound, and other words gain a z only when spelled with -es.
    if (p == U'z' || p == U's') {
      if (w == "six" || w == "dix") return replaceLastCharacter(out, "z");
      return w.ends_with("es") ? out + "z" : out;
    }
    // The list must come before the pattern: "nous" and "trois" end in -us and -is, which the
    // pattern would refuse.
    if (zLiaisonWords().count(w)) return out + "z";
    return matches("(is|us|és)$", w) ? out : out + "z";
  }
  if (letter == "n") {
    // The nasal vowel is kept and n added after it: bɔ̃ becomes bɔ̃n.
    return nLiaisonWords().count(w) && p == kTilde ? out + "n" : out;
  }
  if (letter == "t" || letter == "d") {
    // A consonant at the end shows that -ent is a silent verb ending: "parlent", paʁl, becomes
    // paʁlt. "vent" ends in a nasal vowel and falls through to the list.
    if (w.ends_with("ent") && isConsonant(p)) return out + "t";
    if (p == U't' || p == U'd') return out;
    return tLiaisonWords().count(w) || matches("(ait|aient|eut|ont)$", w) ? out + "t" : out;
  }
  if (letter == "f") return w == "neuf" && p == U'f' ? replaceLastCharacter(out, "v") : out;
  if (letter == "p") return (w == "trop" || w == "beaucoup") && p != U'p' ? out + "p" : out;
  return out;
}

// Returns the first group of each match, in text order. A pattern that has no group, or doesn't
// compile, gives an empty list.
std::vector<std::string> captures(std::string_view pattern, std::string_view text) {
  std::vector<std::string> out;
  const foundation::RegularExpression* regex = compiled(pattern);
  if (!regex) return out;
  for (auto& match : regex->matches(text)) {
    if (match.groupTexts.empty()) break;
    out.push_back(std::move(match.groupTexts.front()));
  }
  return out;
}

}  // namespace drovan::FrenchPhonology
