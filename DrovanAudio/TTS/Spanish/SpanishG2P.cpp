/*
 * Turns Spanish text into one phoneme string by rule, with pronunciation tables consulted first
 * for fully stressed words. Control starts in phonemize, which tokenizes the text, gives each word
 * a stress level and obtains its sounds from a table, from letter names or from phonemizeWord.
 * Inside phonemizeWord the path is letters, then segments, then syllables, then stress, and later
 * steps refer to segments by position, so the segment list must not be reordered after syllabify.
 * Adjacent words influence each other through one carried value, the last sound spoken, which
 * punctuation that marks a pause clears. The lookup tables are function-local statics, built on
 * first use and then only read.
 */
#include "TTS/Spanish/SpanishG2P.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_set>

#include "foundation/Unicode.h"

namespace drovan::SpanishG2P {
namespace {

using Set = std::unordered_set<std::string>;

bool contains(const Set& set, std::string_view key) { return set.count(std::string(key)) > 0; }

// Built from grapheme clusters, since the accented letters and ñ take two bytes each in UTF-8 and
// a split by byte would put broken halves in the set.
const Set& wordLetters() {
  static const Set set = [] {
    Set out;
    for (const auto& c : foundation::graphemeClusters("abcdefghijklmnopqrstuvwxyzáéíóúüñ")) {
      out.insert(c);
    }
    return out;
  }();
  return set;
}

const Set& vowelLetters() {
  static const Set set{"a", "e", "i", "o", "u", "á", "é", "í", "ó", "ú", "ü"};
  return set;
}

const Set& frontVowelLetters() {
  static const Set set{"e", "i", "é", "í"};
  return set;
}

// Keys are phones as segments() emits them, not letters, so "cr" and "cl" are found as "kɾ" and
// "kl". The trill "r" appears in no key, which keeps it apart from a consonant before it.
const Set& onsetClusters() {
  static const Set set{"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ",
                       "pl", "bl", "kl", "ɡl", "fl", "tl"};
  return set;
}

// Keys are the phone of a vowel followed by the phone of a glide. The value replaces both sounds,
// so a pair such as "ai" becomes the single symbol "I".
const std::unordered_map<std::string, std::string>& diphthongs() {
  static const std::unordered_map<std::string, std::string> table{
      {"ai", "I"},  {"au", "W"},  {"ei", "A"}, {"oi", "oɪ"},
      {"eu", "eʊ"}, {"ui", "uj"}, {"ou", "oʊ"}};
  return table;
}

bool isTrillContext(std::string_view phone) { return phone == "n" || phone == "l" || phone == "s"; }

bool isNasal(char32_t c) {
  return std::u32string_view(U"mnɲŋ").find(c) != std::u32string_view::npos;
}
bool isAllophoneVowel(char32_t c) {
  return std::u32string_view(U"aeiouɛIAWOɪʊ").find(c) != std::u32string_view::npos;
}
bool isLenitionContext(char32_t c) {
  return std::u32string_view(U"ɾlwjr").find(c) != std::u32string_view::npos;
}
bool isStressMark(char32_t c) { return c == U'ˈ' || c == U'ˌ'; }

std::string joinedPhones(const std::vector<int>& positions, const std::vector<Segment>& segments) {
  std::string out;
  for (int position : positions) out += segments[position].phone;
  return out;
}

// --- Front-end tables -------------------------------------------------------------------------

const Set& unstressedWords() {
  static const Set set{"de", "la",  "el",  "en",   "que", "y",     "los", "a",   "las",
                       "se", "del", "con", "su",   "por", "o",     "al",  "sus", "si",
                       "lo", "le",  "sin", "tras", "e",   "quien", "u",   "nos", "mis",
                       "me", "te",  "mi",  "tu",   "tus", "les",   "os"};
  return set;
}

const Set& semiStressedWords() {
  static const Set set{"para",   "como",     "entre",   "pero",    "cuando",   "sobre", "desde",
                       "hacia",  "hasta",    "quienes", "bajo",    "aunque",   "donde", "mientras",
                       "porque", "nuestros", "nuestra", "nuestro", "nuestras", "ante",  "cuanto"};
  return set;
}

// These marks count as a pause: a weak word in front of one is raised to full stress, and the
// sound carried between words is dropped after one. "¿" and "¡" are absent, so they do neither.
const Set& punctuationSet() {
  static const Set set{",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
  return set;
}

const Set& closingPunctuation() {
  static const Set set{",", ".", "!", "?", ";", ":", "…", ")", "»", "”"};
  return set;
}

const Set& openingPunctuation() {
  static const Set set{"¿", "¡", "(", "«", "“"};
  return set;
}

// The values are Spanish spellings, not phonemes, and still have to go through phonemizeWord. The
// keys also tell isAcronym which letters can be spelled out, so a capitalised word with an
// accented vowel is not an acronym.
const std::unordered_map<std::string, std::string>& letterNames() {
  static const std::unordered_map<std::string, std::string> table{
      {"a", "a"},       {"b", "be"},  {"c", "ce"},   {"d", "de"},       {"e", "e"},
      {"f", "efe"},     {"g", "ge"},  {"h", "ache"}, {"i", "i"},        {"j", "jota"},
      {"k", "ka"},      {"l", "ele"}, {"m", "eme"},  {"n", "ene"},      {"ñ", "eñe"},
      {"o", "o"},       {"p", "pe"},  {"q", "cu"},   {"r", "ere"},      {"s", "ese"},
      {"t", "te"},      {"u", "u"},   {"v", "uve"},  {"w", "uvedoble"}, {"x", "equis"},
      {"y", "igriega"}, {"z", "zeta"}};
  return table;
}

// Initialisms with a vowel that are said letter by letter (i-be-eme, de-ene-i). Other capitals
// with a vowel are read as words: nothing in their letters tells OTAN, HERTZ or TXOKO from
// IBM.
const Set& spelledInitialisms() {
  static const Set set{"adn", "atdt", "bbva", "cga", "cpu",  "dni",
                       "dpa", "egb",  "fbi",  "ibm", "irpf", "ugt"};
  return set;
}

struct Item {
  ItemKind kind = ItemKind::word;
  std::string text;
  Stress stress = Stress::primary;
};

struct Piece {
  bool isWord = false;
  std::string text;
};

Stress levelOf(const std::string& lowerWord) {
  if (contains(unstressedWords(), lowerWord)) return Stress::none;
  if (contains(semiStressedWords(), lowerWord)) return Stress::secondary;
  return Stress::primary;
}

std::vector<Item> itemsOf(const std::vector<Token>& tokens) {
  std::vector<Item> items;
  items.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (!token.isWord) {
      items.push_back({ItemKind::punctuation, token.text, Stress::primary});
      continue;
    }
    Item item;
    // The acronym test depends on capitals, so it must see the token before the next line
    // lower-cases it.
    item.kind = isAcronym(token.text) ? ItemKind::acronym : ItemKind::word;
    item.text = foundation::lowercased(token.text);
    item.stress = levelOf(item.text);
    // The end of the text is treated like a full stop, so a weak word such as "para" gets primary
    // stress both before a comma and as the last word.
    const std::string& next = i + 1 < tokens.size() ? tokens[i + 1].text : std::string(".");
    if (item.stress != Stress::primary && contains(punctuationSet(), next)) {
      item.stress = Stress::primary;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// The sound change at the end of the previous word that the next word's first sound asks for.
void assimilate(Piece& last, char32_t first) {
  std::u32string scalars = foundation::unicodeScalars(last.text);
  // A word whose letters were all dropped leaves an empty piece, and taking back() of it would be
  // undefined.
  if (scalars.empty()) return;
  char32_t& end = scalars.back();
  // The caller has already run applyAllophones on the next word, which keeps b and ɡ as stops
  // after a nasal. That is why testing for the plain stops is enough here: "un beso" arrives as n
  // before b and becomes "m".
  if (end == U'n' && (first == U'p' || first == U'b')) {
    end = U'm';
  } else if (end == U'n' && (first == U'ɡ' || first == U'x')) {
    end = U'ŋ';
  } else if (end == U'd' &&
             std::u32string_view(U"aeiou").find(first) != std::u32string_view::npos) {
    end = U'ð';
  } else {
    return;
  }
  last.text = foundation::utf8String(scalars);
}

}  // namespace

// --- Word rules ---------------------------------------------------------------------------------

std::string stripDiacritics(std::string_view text) {
  // Removes separate combining marks only. A precomposed "é" is one scalar without the diacritic
  // property and passes unchanged, so callers that want the base letter must decompose the text
  // first.
  std::u32string kept;
  for (char32_t c : foundation::unicodeScalars(text)) {
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DIACRITIC)) kept.push_back(c);
  }
  return foundation::utf8String(kept);
}

std::string plainVowel(std::string_view letter) {
  static const std::unordered_map<std::string, std::string> table{
      {"á", "a"}, {"é", "e"}, {"í", "i"}, {"ó", "o"}, {"ú", "u"}, {"ü", "u"}};
  auto found = table.find(std::string(letter));
  return found == table.end() ? std::string(letter) : found->second;
}

std::string normalizeLetters(std::string_view word) {
  std::string out;
  for (const auto& character : foundation::graphemeClusters(word)) {
    if (contains(wordLetters(), character)) {
      out += character;
      continue;
    }
    // Decomposing lets the mark be removed, and recomposing gives a form that can be compared with
    // the table: "à" becomes "a". A cluster that leaves nothing, or leaves anything outside the
    // word letters, is dropped whole.
    std::string base = foundation::nfc(stripDiacritics(foundation::nfd(character)));
    auto letters = foundation::graphemeClusters(base);
    bool allWordLetters =
        !letters.empty() && std::all_of(letters.begin(), letters.end(), [](const auto& letter) {
          return contains(wordLetters(), letter);
        });
    if (allWordLetters) out += base;
  }
  return out;
}

// Scans left to right with up to two letters of lookahead and emits one segment per sound. Letters
// absorbed by a digraph are flagged in consumed and skipped later: in "guerra" the g takes the u
// and the first r takes the second, giving ɡ, e, r, a. The input must already have passed
// normalizeLetters, because an unknown letter would come out as its own phone.
std::vector<Segment> segments(std::string_view normalizedWord) {
  const auto letters = foundation::graphemeClusters(normalizedWord);
  const std::size_t count = letters.size();
  std::vector<bool> consumed(count, false);
  std::vector<Segment> out;
  auto consonant = [&out](std::string phone) {
    out.push_back({std::move(phone), SegmentKind::consonant, false});
  };
  // Past the end this yields an empty view, which matches no letter and is in no set, so the
  // lookahead below needs no bounds checks.
  auto letterAt = [&](std::size_t index) -> std::string_view {
    return index < count ? std::string_view(letters[index]) : std::string_view();
  };

  for (std::size_t i = 0; i < count; ++i) {
    if (consumed[i]) continue;
    const std::string& letter = letters[i];
    const bool last = i + 1 == count;
    const std::string_view next = letterAt(i + 1);
    if (letter == "a" || letter == "e" || letter == "o" || letter == "á" || letter == "é" ||
        letter == "ó") {
      // The plain letters take one byte in UTF-8 and the accented ones two, so the size tells
      // whether an accent was written.
      out.push_back({plainVowel(letter), SegmentKind::vowel, letter.size() > 1});
    } else if (letter == "i" || letter == "u" || letter == "ü") {
      // Provisional: promoteGlides later decides from the neighbours whether the sound is a full
      // vowel. "ü" is not swallowed after g, since that branch looks for a plain "u", so
      // "pingüino" keeps its w sound.
      out.push_back({plainVowel(letter), SegmentKind::glide, false});
    } else if (letter == "í" || letter == "ú") {
      // A written accent makes these full vowels at once, which puts them in a syllable of their
      // own beside another vowel, as in "país".
      out.push_back({plainVowel(letter), SegmentKind::vowel, true});
    } else if (letter == "y") {
      // For "muy" the u already emitted is turned into the vowel and y closes the syllable, giving
      // "mˈuj". Before a vowel y is a consonant ("yo"). Elsewhere it acts as the letter i, so
      // "rey" ends in the pair "ei" and gives "rˈA".
      if (last && !out.empty() && out.back().phone == "u") {
        out.back().kind = SegmentKind::vowel;
        consonant("j");
      } else if (!last && contains(vowelLetters(), next)) {
        consonant("ʝ");
      } else {
        out.push_back({"i", SegmentKind::glide, false});
      }
    } else if (letter == "c") {
      if (next == "h") {
        consonant("ʧ");
        consumed[i + 1] = true;
      } else if (contains(frontVowelLetters(), next)) {
        consonant("θ");
      } else {
        consonant("k");
      }
    } else if (letter == "q") {
      consonant("k");
      if (next == "u") consumed[i + 1] = true;
    } else if (letter == "g") {
      if (last) {
        // Final "ng" is one sound, so the n already emitted is rewritten instead of a second
        // segment being added.
        if (!out.empty() && out.back().phone == "n") {
          out.back().phone = "ŋ";
        } else {
          consonant("ɡ");
        }
      } else if (contains(frontVowelLetters(), next)) {
        consonant("x");
      } else if (next == "u" && contains(frontVowelLetters(), letterAt(i + 2))) {
        consonant("ɡ");
        consumed[i + 1] = true;
      } else {
        consonant("ɡ");
      }
    } else if (letter == "j") {
      consonant("x");
    } else if (letter == "h") {
      // An h inside a word is silent but still leaves an empty consonant, which keeps the vowels
      // around it apart. In "prohibir" it places the first i between two consonants, so it becomes
      // a vowel; without it, o and i would merge into a diphthong.
      if (i != 0 && !last) consonant("");
    } else if (letter == "l") {
      if (next == "l") {
        consonant("ʎ");
        consumed[i + 1] = true;
      } else {
        consonant("l");
      }
    } else if (letter == "r") {
      if (next == "r") {
        consonant("r");
        consumed[i + 1] = true;
      } else if (i == 0 || (!out.empty() && isTrillContext(out.back().phone))) {
        consonant("r");
      } else {
        consonant("ɾ");
      }
    } else if (letter == "ñ") {
      consonant("ɲ");
    } else if (letter == "v") {
      consonant("b");
    } else if (letter == "z") {
      consonant("θ");
    } else if (letter == "x") {
      // Two segments, so that syllabify can divide them: "taxi" becomes tak-si.
      consonant("k");
      consonant("s");
    } else {
      // Reached by b, d, f, k, m, n, p, s, t and w, whose phone is written like the letter.
      consonant(letter);
    }
  }
  return out;
}

namespace {

// Decides which of the provisional glides are full vowels. The passes run in order and see the
// changes made by earlier ones. The list must not be empty, because the first test reads segment
// 0. Afterwards no run of vowels and glides consists of glides alone, so nucleusGroups finds a
// vowel in each group.
void promoteGlides(std::vector<Segment>& segs) {
  const std::size_t n = segs.size();
  auto is = [&segs](std::size_t i, SegmentKind kind) { return segs[i].kind == kind; };
  const auto glide = SegmentKind::glide;
  const auto consonant = SegmentKind::consonant;
  if (is(0, glide) && (n == 1 || is(1, consonant))) segs[0].kind = SegmentKind::vowel;
  for (std::size_t i = 1; i < n; ++i) {
    if (!is(i, glide)) continue;
    bool between = i + 1 < n && is(i - 1, consonant) && is(i + 1, consonant);
    // A glide with no vowel beside it has to carry the syllable itself, as both do in "crisis" or
    // the last letter does in "casi".
    bool finalAfterConsonant = i + 1 == n && is(i - 1, consonant);
    if (between || finalAfterConsonant) segs[i].kind = SegmentKind::vowel;
  }
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (!is(i, glide) || !is(i + 1, SegmentKind::vowel)) continue;
    const std::string& before = segs[i - 1].phone;
    if (before != "l" && before != "r" && before != "ɾ") continue;
    // After l or r a glide before a vowel becomes a syllable of its own if the liquid starts the
    // word or follows a consonant: "cliente" is cli-en-te, while "familia" keeps its glide. The
    // trill needs no such condition. Testing i == 1 first also keeps i - 2 in range.
    if (i == 1 || is(i - 2, consonant) || before == "r") segs[i].kind = SegmentKind::vowel;
  }
  if (n >= 2) {
    for (std::size_t i = 1; i < n; ++i) {
      // Of two glides in a row the second becomes the vowel, so "viuda" starts "bjˈu". In a longer
      // run the third then follows a vowel and is left as it is.
      if (is(i, glide) && is(i - 1, glide)) segs[i].kind = SegmentKind::vowel;
    }
  }
}

// Collects neighbouring vowels and glides into one nucleus with at most one full vowel. A second
// vowel opens a new group, so "teatro" has e and a in separate syllables. A glide between two
// vowels joins the earlier one, as in "paranoia", where the groups end with o-i and a.
std::vector<std::vector<int>> nucleusGroups(const std::vector<Segment>& segs) {
  std::vector<std::vector<int>> groups;
  bool open = false;
  bool openHasVowel = false;
  for (int i = 0; i < static_cast<int>(segs.size()); ++i) {
    const SegmentKind kind = segs[i].kind;
    if (kind == SegmentKind::consonant) {
      open = false;
      continue;
    }
    const bool vowel = kind == SegmentKind::vowel;
    if (!open || (vowel && openHasVowel)) {
      groups.push_back({});
      open = true;
      openHasVowel = false;
    }
    groups.back().push_back(i);
    openHasVowel = openHasVowel || vowel;
  }
  return groups;
}

}  // namespace

std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segs) {
  if (segs.empty()) return std::nullopt;
  // Must come before the grouping, which relies on the final kinds. The caller's list is changed
  // in place, and splitNucleus later reads the same kinds.
  promoteGlides(segs);
  const auto groups = nucleusGroups(segs);
  if (groups.empty()) return std::nullopt;

  std::vector<Syllable> syllables(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) syllables[g].nucleus = groups[g];
  // Consonants before the first nucleus all go to its onset and those after the last all to its
  // coda, whether or not they form a listed cluster.
  for (int i = 0; i < groups.front().front(); ++i) syllables.front().onset.push_back(i);
  for (int i = groups.back().back() + 1; i < static_cast<int>(segs.size()); ++i) {
    syllables.back().coda.push_back(i);
  }
  for (std::size_t g = 1; g < groups.size(); ++g) {
    const int first = groups[g - 1].back() + 1;
    const int end = groups[g].front();
    const int between = end - first;
    // A single consonant starts the next syllable. Of two or more, the last two do if they form an
    // onset cluster, otherwise only the last: "hombre" has m, b, ɾ and splits om-bre, while
    // "instante" has n, s, t and splits ins-tan-te.
    int toOnset = between == 1 ? 1 : 0;
    if (between >= 2) {
      toOnset = contains(onsetClusters(), segs[end - 2].phone + segs[end - 1].phone) ? 2 : 1;
    }
    for (int i = first; i < end - toOnset; ++i) syllables[g - 1].coda.push_back(i);
    for (int i = end - toOnset; i < end; ++i) syllables[g].onset.push_back(i);
  }
  return syllables;
}

// Names whose x keeps its old sound of j (México, Oaxaca, Xalapa and their derivatives): the
// x is read as j. Xochimilco and the like, whose x is an s, read it so.
std::string withJotaX(const std::string& lowerWord) {
  static const std::pair<std::string_view, std::string_view> respelled[] = {
      {"méxic", "méjic"}, {"mexic", "mejic"},       {"oaxaq", "oajaq"},    {"oaxac", "oajac"},
      {"xalap", "jalap"}, {"xochimil", "sochimil"}, {"xóchitl", "sóchitl"}};
  for (const auto& [stem, spoken] : respelled) {
    // Only the stem is replaced and the ending is kept, so "mexicano" becomes "mejicano". The
    // comparison is exact, which is why accented and plain stems are listed separately and the
    // word must be lower-case and composed.
    if (lowerWord.starts_with(stem)) return std::string(spoken) + lowerWord.substr(stem.size());
  }
  return lowerWord;
}

namespace {

// English words ending in a consonant and y that Spanish text uses (whisky, sorry, rugby): the
// y is the vowel i and the stress goes before it. Other words ending so keep the general rule
// and its stress on the y: English names cannot be told from the French ones (Henry, Valery,
// Vigny), and English words stressed on the y (deny, apply) or earlier (directory) are
// misread either way.
const Set& loanWordsEndingInY() {
  static const Set set{"any",      "baby", "busy",  "copy",  "happy", "hardly", "hobby", "lady",
                       "monopoly", "only", "rugby", "sorry", "very",  "whisky", "worry"};
  return set;
}

}  // namespace

int stressedSyllable(std::string_view lowerWord, const std::vector<Segment>& segs,
                     const std::vector<Syllable>& syllables) {
  // A written accent overrides the general rule, and the first one found wins.
  for (std::size_t i = 0; i < syllables.size(); ++i) {
    for (int position : syllables[i].nucleus) {
      if (segs[position].accented) return static_cast<int>(i);
    }
  }
  const int count = static_cast<int>(syllables.size());
  if (count <= 1) return 0;
  const auto characters = foundation::graphemeClusters(lowerWord);
  // The ending is judged on the spelling, not on the sounds. Final y is left out, so "Paraguay" is
  // stressed on its last syllable, while "casas" and "hablan" are stressed on the one before it.
  static const Set penultimateEndings{"a", "e", "i", "o", "u", "n", "s"};
  const bool penultimate =
      !characters.empty() && (contains(penultimateEndings, characters.back()) ||
                              contains(loanWordsEndingInY(), lowerWord));
  return penultimate ? count - 2 : count - 1;
}

std::pair<std::string, std::string> splitNucleus(const std::vector<int>& nucleus,
                                                 const std::vector<Segment>& segs) {
  std::vector<std::string> written;
  written.reserve(nucleus.size());
  for (int position : nucleus) {
    const Segment& segment = segs[position];
    if (segment.kind != SegmentKind::glide) {
      written.push_back(segment.phone);
    } else {
      written.push_back(segment.phone == "i" ? "j" : "w");
    }
  }
  const std::size_t n = nucleus.size();
  auto joinRange = [&written](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += written[i];
    return out;
  };
  // A vowel followed by a glide at the end of the nucleus may have a combined symbol. The lookup
  // uses the raw phones, not the "j" or "w" written above. With the nucleus u, a, i the result is
  // "w" before the mark and "I" after it.
  if (n >= 2 && segs[nucleus[n - 1]].kind == SegmentKind::glide &&
      segs[nucleus[n - 2]].kind == SegmentKind::vowel) {
    auto found = diphthongs().find(segs[nucleus[n - 2]].phone + segs[nucleus[n - 1]].phone);
    if (found != diphthongs().end()) return {joinRange(0, n - 2), found->second};
  }
  // Without a combined symbol the mark goes in front of the first full vowel, leaving opening
  // glides before it. The zero check keeps n - 1 from wrapping around.
  std::size_t split = n == 0 ? 0 : n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (segs[nucleus[i]].kind == SegmentKind::vowel) {
      split = i;
      break;
    }
  }
  return {joinRange(0, split), joinRange(split, n)};
}

std::string phonemizeWord(std::string_view word, Stress stress) {
  const std::string lower = foundation::lowercased(foundation::nfc(word));
  const auto characters = foundation::graphemeClusters(lower);
  // Adverbs in "mente" carry two stresses: "rápidamente" is read as "rápida" plus a fixed ending.
  // Without the split the written accent would take the only primary stress. The length test
  // leaves at least two letters of stem, so "mente" itself is handled as an ordinary word and the
  // recursion ends.
  if (stress == Stress::primary && characters.size() >= 7 && lower.ends_with("mente")) {
    std::string stem;
    for (std::size_t i = 0; i + 5 < characters.size(); ++i) stem += characters[i];
    return phonemizeWord(stem, Stress::primary) + "mˈente";
  }

  auto segs = segments(normalizeLetters(withJotaX(lower)));
  const auto syllables = syllabify(segs);
  // A word without a nucleus, such as "pst", has nothing to stress, so its phones are returned
  // unmarked.
  if (!syllables) {
    std::string out;
    for (const auto& segment : segs) out += segment.phone;
    return out;
  }

  const int stressed = stressedSyllable(lower, segs, *syllables);
  const int count = static_cast<int>(syllables->size());
  std::string out;
  for (int i = 0; i < count; ++i) {
    const Syllable& syllable = (*syllables)[i];
    auto [before, after] = splitNucleus(syllable.nucleus, segs);
    std::string mark;
    if (i == stressed) {
      if (stress == Stress::primary) mark = "ˈ";
      if (stress == Stress::secondary) mark = "ˌ";
      // Stressed e opens to "ɛ" before an n that is followed by another consonant, in the same
      // coda or in the next onset: "viento" gives "bjˈɛnto", but "bien" ends after its n and keeps
      // e.
      const bool codaStartsWithN = !syllable.coda.empty() && segs[syllable.coda[0]].phone == "n";
      if (stress == Stress::primary && after == "e" && codaStartsWithN) {
        const bool closedBeforeOnset =
            syllable.coda.size() == 1 && i + 1 < count && !(*syllables)[i + 1].onset.empty();
        if (syllable.coda.size() >= 2 || closedBeforeOnset) after = "ɛ";
      }
    } else if (stress == Stress::primary && i % 2 == 0 && i < stressed - 1) {
      // Even-numbered syllables, counted from zero, get a secondary mark if they lie at least two
      // before the stressed one. In "universidad" the stress is on syllable 4, so 0 and 2 are
      // marked: "ˌunibˌeɾsidˈad".
      mark = "ˌ";
    }
    out += joinedPhones(syllable.onset, segs) + before + mark + after +
           joinedPhones(syllable.coda, segs);
  }
  return out;
}

std::string applyAllophones(std::string_view phonemes, std::optional<char32_t> previous,
                            bool firstOnly) {
  const std::u32string scalars = foundation::unicodeScalars(phonemes);
  std::u32string out;
  out.reserve(scalars.size() + 2);
  bool examinedOne = false;
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    const char32_t phone = scalars[i];
    // Stress marks are copied without counting as a sound, so they neither become the previous
    // phone nor use up the single change that firstOnly allows.
    if (isStressMark(phone) || (firstOnly && examinedOne)) {
      out.push_back(phone);
      continue;
    }
    std::optional<char32_t> next;
    for (std::size_t j = i + 1; j < scalars.size(); ++j) {
      if (!isStressMark(scalars[j])) {
        next = scalars[j];
        break;
      }
    }
    // After a pause or a nasal, b, d and ɡ stay stops. Otherwise b softens everywhere except
    // before t, while d and ɡ also need a vowel, liquid, glide or r after them. A final d is
    // therefore left alone here, and assimilate may soften it once the next word is known.
    const bool stop = !previous || isNasal(*previous);
    const bool lenitable = next && (isAllophoneVowel(*next) || isLenitionContext(*next));
    switch (phone) {
      case U'b':
        out.push_back(stop || next == U't' ? U'b' : U'β');
        break;
      case U'd':
        out.push_back(lenitable && !stop ? U'ð' : U'd');
        break;
      case U'ɡ':
        out.push_back(lenitable && !stop ? U'ɣ' : U'ɡ');
        break;
      case U'n':
        // An empty next compares unequal to any phone, so a final n stays n here. In "enviar" the
        // n becomes m, and the b after it still sees a nasal and stays a stop.
        if (next == U'b' || next == U'p' || next == U'f') {
          out.push_back(U'm');
        } else if (next == U'ɡ' || next == U'x') {
          out.push_back(U'ŋ');
        } else {
          out.push_back(U'n');
        }
        break;
      case U'p':
        out.push_back(U'p');
        if (next == U't') out.push_back(U'ː');
        break;
      default:
        out.push_back(phone);
    }
    // The context is the sound as written out, not as read, so each choice builds on the one
    // before it.
    previous = out.back();
    examinedOne = true;
  }
  return foundation::utf8String(out);
}

// --- Text front end -------------------------------------------------------------------------

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::string word;
  auto endWord = [&] {
    if (!word.empty()) tokens.push_back({std::move(word), true});
    // A moved-from string has unspecified contents, so it is cleared before the next word is
    // collected.
    word.clear();
  };
  for (const auto& character : foundation::graphemeClusters(text)) {
    // The first scalar classifies the whole cluster, so a combining mark stays with its letter.
    // Whitespace, digits and underscores end a word and leave no token, while any other character
    // becomes a punctuation token of its own.
    const char32_t first = foundation::unicodeScalars(character).front();
    if (foundation::isLetter(first)) {
      word += character;
      continue;
    }
    endWord();
    if (foundation::isWhitespace(first) || foundation::isNumber(first) || character == "_") {
      continue;
    }
    tokens.push_back({character, false});
  }
  endWord();
  return tokens;
}

bool isAcronym(std::string_view text) {
  if (foundation::uppercased(text) != text) return false;
  const std::string lower = foundation::lowercased(text);
  // Text that is the same in both cases has no capitals to judge by.
  if (lower == text) return false;
  const auto characters = foundation::graphemeClusters(lower);
  if (characters.empty() || characters.size() > 5) return false;
  for (const auto& character : characters) {
    if (!letterNames().count(character)) return false;
  }
  auto isVowelOrY = [](const std::string& c) { return contains(vowelLetters(), c) || c == "y"; };
  // A lone consonant is read by its name, but a lone vowel or Y is an ordinary word, as at the
  // start of a sentence.
  if (characters.size() == 1) return !isVowelOrY(characters[0]);
  if (std::none_of(characters.begin(), characters.end(), isVowelOrY)) return true;
  // With vowels, capitals are read as a word (OTAN, IVA, HERTZ, TXOKO, ROCK), except the
  // initialisms known to be spelled out.
  return contains(spelledInitialisms(), lower);
}

// Says the letter names as one word with its main stress on the last letter. "DVD" gives "dˈe",
// "ˈube" and "dˈe", and weakening all but the last yields "dˌeˌubedˈe". Primary stress is passed
// directly, so the name "de" is stressed although the word "de" is not. Characters without a name
// are skipped.
std::string spellAcronym(std::string_view text) {
  std::vector<std::string> spelled;
  for (const auto& character : foundation::graphemeClusters(foundation::lowercased(text))) {
    auto name = letterNames().find(character);
    if (name != letterNames().end())
      spelled.push_back(phonemizeWord(name->second, Stress::primary));
  }
  std::string out;
  for (std::size_t i = 0; i < spelled.size(); ++i) {
    std::string name = spelled[i];
    if (i + 1 < spelled.size()) {
      for (std::size_t at = name.find("ˈ"); at != std::string::npos; at = name.find("ˈ", at)) {
        name.replace(at, std::string_view("ˈ").size(), "ˌ");
      }
    }
    out += name;
  }
  return out;
}

std::string stripStressMarks(std::string_view phonemes) {
  std::u32string out;
  for (char32_t c : foundation::unicodeScalars(phonemes)) {
    if (!isStressMark(c)) out.push_back(c);
  }
  return foundation::utf8String(out);
}

// Closing marks remove the space before them, and opening marks add none after them. A mark in
// neither set, such as the dash, is spaced like a word. The space left after the last piece is
// trimmed at the end.
std::string joinPieces(const std::vector<std::pair<bool, std::string>>& pieces) {
  std::string out;
  for (const auto& [isWord, text] : pieces) {
    if (!isWord && contains(closingPunctuation(), text)) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += text + " ";
    } else if (!isWord && contains(openingPunctuation(), text)) {
      out += text;
    } else {
      out += text + " ";
    }
  }
  const auto scalars = foundation::unicodeScalars(out);
  std::size_t begin = 0;
  std::size_t end = scalars.size();
  while (begin < end && foundation::isWhitespace(scalars[begin])) ++begin;
  while (end > begin && foundation::isWhitespace(scalars[end - 1])) --end;
  return foundation::utf8String(std::u32string_view(scalars).substr(begin, end - begin));
}

std::string phonemize(std::string_view text, const Dictionary& lexicon,
                      const Dictionary& caseSensitiveLexicon) {
  std::string prepared;
  // Composing first lets accented letters match the tables. An apostrophe becomes a space so that
  // it separates words without leaving a punctuation token.
  for (const auto& character : foundation::graphemeClusters(foundation::nfc(text))) {
    if (character == "«") {
      prepared += "“";
    } else if (character == "»") {
      prepared += "”";
    } else if (character == "'") {
      prepared += " ";
    } else {
      prepared += character;
    }
  }

  std::vector<Piece> pieces;
  std::optional<char32_t> previous;
  for (const Item& item : itemsOf(tokenize(prepared))) {
    if (item.kind == ItemKind::punctuation) {
      pieces.push_back({false, item.text});
      // Marks outside the set, such as "¿", keep the carried sound, so the next word is still
      // shaped by the word before the mark.
      if (contains(punctuationSet(), item.text)) previous.reset();
      continue;
    }
    std::string phonemes;
    bool firstOnly = false;
    if (item.kind == ItemKind::acronym) {
      phonemes = spellAcronym(item.text);
    } else if (auto known =
                   item.stress == Stress::primary
                       ? PronunciationLexicon::lookup(item.text, lexicon, caseSensitiveLexicon)
                       : std::nullopt) {
      phonemes = *known;
      firstOnly = true;
    } else {
      // A lone "y" is set to an unmarked "i", because phonemizeWord would put a stress mark on it
      // when it stands before a pause.
      phonemes = item.text == "y" ? std::string("i") : phonemizeWord(item.text, item.stress);
    }
    // The order matters: the new word is shaped by the last sound of the one before, and only then
    // may its resulting first sound change the end of that earlier word. With no table entries,
    // "un beso" becomes "ˈum bˈeso".
    phonemes = applyAllophones(phonemes, previous, firstOnly);
    const std::u32string plain = foundation::unicodeScalars(stripStressMarks(phonemes));
    // The last piece can be punctuation even while a sound is still carried, so it is checked
    // before its text is rewritten.
    if (previous && !plain.empty() && !pieces.empty() && pieces.back().isWord) {
      assimilate(pieces.back(), plain.front());
    }
    pieces.push_back({true, std::move(phonemes)});
    // A word that produced no sound leaves the earlier one in place for the next word.
    if (!plain.empty()) previous = plain.back();
  }

  std::vector<std::pair<bool, std::string>> joined;
  joined.reserve(pieces.size());
  for (auto& piece : pieces) joined.emplace_back(piece.isWord, std::move(piece.text));
  return joinPieces(joined);
}

}  // namespace drovan::SpanishG2P
