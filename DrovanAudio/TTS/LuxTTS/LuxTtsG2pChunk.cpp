// How one chunk of words becomes phonemes: phrase matching, context tags and phrasing breaks,
// then positional forms chosen from right to left so that every word knows what follows it.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

bool isVowelSymbol(const std::optional<std::string>& phoneme) {
  if (!phoneme) return false;
  const auto scalars = foundation::unicodeScalars(*phoneme);
  return scalars.size() == 1 && luxtts_g2p::isVowel(scalars[0]);
}

// An all-capital word of several letters that the word sets do not ask to look up.
bool readLetterByLetter(std::string_view word, const LuxTtsG2p::WordSet& allcapsWords) {
  if (foundation::graphemeCount(word) < 2 || foundation::uppercased(word) != word) return false;
  for (char32_t c : foundation::unicodeScalars(word))
    if (!foundation::isLetter(c)) return false;
  return !allcapsWords.contains(foundation::lowercased(word));
}

// Where a unit stands and what follows it, for choosing among a row's forms.
struct Place {
  bool atEnd = false;
  bool isFirst = false;
  bool allowStart = true;
  const std::optional<std::string>& nextPhoneme;
  bool breakAfter = false;
};

// A row's form for its place. `stressAfter` is cleared when the unstressed form is taken.
std::string chooseForm(const Row& row, const Place& place, bool& stressAfter) {
  if (place.atEnd) return row.final.value_or(row.mid);
  const bool beforeVowel = isVowelSymbol(place.nextPhoneme);
  if (!row.unstr || stressAfter || place.breakAfter) {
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
    const auto midCharacters = foundation::graphemeClusters(row.mid);
    const auto unstrCharacters = foundation::graphemeClusters(form);
    const std::string& last = midCharacters.back();
    const bool sameEnding = !unstrCharacters.empty() && unstrCharacters.back() == last;
    const std::string midWithoutLast = row.mid.substr(0, row.mid.size() - last.size());
    if (*row.vowel == row.mid + "ɹ" && sameEnding) {
      form += "ɹ";
    } else if (*row.vowel == midWithoutLast + "ɾ" && sameEnding) {
      form = form.substr(0, form.size() - unstrCharacters.back().size()) + "ɾ";
    }
  }
  stressAfter = false;
  return form;
}

enum class UnitKind { phrase, word, hyph, literal };

struct Unit {
  UnitKind kind = UnitKind::word;
  std::size_t first = 0;
  std::size_t count = 1;
  const PhraseEntry* phrase = nullptr;
  std::optional<std::string> tag;
  bool pause = false;
};

bool accepts(const PhraseEntry& entry, bool atEnd, bool isFirst) {
  if (entry.mid || entry.midcap || entry.vowel || entry.rvar) return true;
  if (atEnd && entry.final) return true;
  return isFirst && (entry.start || entry.startcap) && !(entry.atEndOnly && !atEnd);
}

}  // namespace

std::optional<std::string> LuxTtsG2p::flagKey(std::string_view word) {
  const std::string k = luxtts_g2p::foldingApostrophes(foundation::lowercased(word));
  if (k == "i" && word != "I") return std::nullopt;
  if (k == "won't") return "will";
  if (k == "can't") return "can";
  if (k == "shan't") return "shall";
  if (k.ends_with("n't")) return k.substr(0, k.size() - 3);
  if (k.ends_with("'ll")) return "will";
  if (k.ends_with("'ve")) return "have";
  if (k.ends_with("'s")) return "is";
  return k;
}

std::optional<std::string> LuxTtsG2p::homographContext(std::string_view word, int verbCount,
                                                       int verbsCount, int nounCount,
                                                       int pastCount) {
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
  if (isFirst) {
    if (capital && entry.startcap) return *entry.startcap;
    if (entry.start) return *entry.start;
  }
  if (atEnd && entry.final) return *entry.final;
  if (nextPhoneme && !atEnd && !breakFollows) {
    if (*nextPhoneme == "ɹ" && entry.rvar) return *entry.rvar;
    if (isVowelSymbol(nextPhoneme) && entry.vowel) return *entry.vowel;
  }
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

namespace {
// Whether the lower-cased word at `i` places what comes `before` it (otherwise what comes after
// it) in the past: "yesterday" both ways; "ago" and "last" with a time after it (last week)
// only what stands before them, since "last" also ranks things (the last chapter).
bool timeWordAt(const std::vector<std::string>& lowered, std::size_t i, bool before) {
  static const std::unordered_set<std::string_view> times = {
      "night",   "week",      "weekend",  "month",  "year",     "time",
      "summer",  "winter",    "spring",   "autumn", "fall",     "monday",
      "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
  if (lowered[i] == "yesterday") return true;
  if (!before) return false;
  if (lowered[i] == "ago") return true;
  return lowered[i] == "last" && i + 1 < lowered.size() && times.contains(lowered[i + 1]);
}

// Where a time phrase of a noun starts at `i` (the news from last week, the papers of a year
// ago), the index of its last word: after "from" or "of", "yesterday", "last" with a time, or a
// count of times and "ago". It places the thing named, not the clause, in the past.
std::optional<std::size_t> nounTimeEnd(const std::vector<std::string>& lowered, std::size_t i) {
  if (lowered[i] != "from" && lowered[i] != "of") return std::nullopt;
  static const std::unordered_set<std::string_view> counts = {
      "a",     "an",   "one", "two", "three",  "four",    "five", "six",  "seven",
      "eight", "nine", "ten", "few", "couple", "several", "many", "some", "of"};
  std::size_t j = i + 1;
  if (j < lowered.size() && lowered[j] == "yesterday") return j;
  if (j < lowered.size() && lowered[j] == "last" && timeWordAt(lowered, j, true)) return j + 1;
  while (j < lowered.size() && counts.contains(lowered[j])) ++j;
  if (j == i + 1 || j + 1 >= lowered.size() || lowered[j + 1] != "ago") return std::nullopt;
  return j + 1;
}

// Subject pronouns: before a homograph they make it a verb; after it they open another clause,
// whose time words say nothing of the homograph's (You read more than you did a year ago).
const std::unordered_set<std::string_view>& subjectPronouns() {
  static const std::unordered_set<std::string_view> subjects = {"i",    "you", "we",
                                                                "they", "he",  "she"};
  return subjects;
}

std::vector<std::string> loweredWords(const std::vector<LuxTtsG2p::Item>& items) {
  std::vector<std::string> lowered;
  for (const auto& item : items)
    lowered.push_back(item.kind == LuxTtsG2p::Item::Kind::word ? foundation::lowercased(item.text)
                                                               : "");
  return lowered;
}

const std::unordered_set<std::string_view>& determiners() {
  static const std::unordered_set<std::string_view> words = {
      "the", "a",   "an",  "this",  "that", "these", "those", "my",   "your",
      "his", "her", "our", "their", "its",  "some",  "every", "each", "another"};
  return words;
}

// Whether the rest of the chunk from `word` on is another clause, whose verbs are not those of
// the words before it: a relative or question word, a conjunction, a subject pronoun, or a
// pronoun's "'s" (the one that's set).
bool opensClause(const std::string& word, const LuxTtsG2p::WordSet& pauseWords) {
  static const std::unordered_set<std::string_view> openers = {
      "that",     "which",    "who",       "whom",    "whose",   "what",    "where",
      "when",     "why",      "how",       "whether", "if",      "unless",  "because",
      "before",   "after",    "until",     "till",    "since",   "while",   "whereas",
      "although", "though",   "once",      "as",      "so",      "than",    "and",
      "or",       "but",      "nor",       "it",      "there",   "here",    "whenever",
      "wherever", "whatever", "whichever", "whoever", "however", "whereby", "wherein"};
  static const std::unordered_set<std::string_view> pronouns = {
      "it", "he", "she", "that", "there", "here", "what", "who", "where", "how", "let"};
  if (openers.contains(word) || subjectPronouns().contains(word) || pauseWords.contains(word))
    return true;
  const std::string folded = luxtts_g2p::foldingApostrophes(word);
  return folded.ends_with("'s") &&
         pronouns.contains(std::string_view(folded).substr(0, folded.size() - 2));
}

// Be, have, do and the modals, by their keys in the context word sets (flagKey()).
const std::unordered_set<std::string_view>& finiteVerbKeys() {
  static const std::unordered_set<std::string_view> keys = {
      "is",  "are",   "was",   "were",   "am",  "has",   "have", "had", "will", "would",
      "can", "could", "shall", "should", "may", "might", "must", "do",  "does", "did"};
  return keys;
}

// Whether the word at `k` is a finite verb: be, have, do or a modal, in any of their contracted
// forms. A noun's "'s" is no "is"; a capitalized one is a name (May); after a determiner, a
// preposition or "to" the word is a noun or an infinitive (the can, in may, to have).
bool finiteVerbAt(const std::vector<LuxTtsG2p::Item>& items,
                  const std::vector<std::string>& lowered, std::size_t k) {
  static const std::unordered_set<std::string_view> beforeNonFinite = {
      "to",   "of",   "in",     "on",    "at",      "for",     "with",    "from",    "by",
      "into", "onto", "over",   "under", "about",   "through", "without", "within",  "per",
      "via",  "upon", "during", "like",  "between", "against", "toward",  "towards", "near"};
  const auto key = LuxTtsG2p::flagKey(items[k].text);
  if (!key || !finiteVerbKeys().contains(*key)) return false;
  if (luxtts_g2p::foldingApostrophes(lowered[k]).ends_with("'s")) return false;
  const std::u32string written = foundation::unicodeScalars(items[k].text);
  if (written.empty() || luxtts_g2p::isUpper(written.front())) return false;
  return k == 0 || lowered[k - 1].empty() ||
         !(determiners().contains(lowered[k - 1]) || beforeNonFinite.contains(lowered[k - 1]));
}

// Whether a word may be a verb in the past: an irregular past form, or a word in -ed (not
// -eed: need, speed; nor hundred).
bool mayBePastVerb(std::string_view word) {
  static const std::unordered_set<std::string_view> irregularPasts = {
      "arose", "ate",     "became",  "began",   "bent",       "bled",      "blew",     "bought",
      "bred",  "brought", "built",   "burnt",   "caught",     "chose",     "clung",    "came",
      "crept", "dealt",   "dug",     "drew",    "drank",      "drove",     "fed",      "fled",
      "flung", "flew",    "forgot",  "forgave", "froze",      "fought",    "gave",     "went",
      "got",   "grew",    "hung",    "heard",   "held",       "hid",       "kept",     "knelt",
      "knew",  "laid",    "led",     "lent",    "lost",       "made",      "meant",    "met",
      "paid",  "rode",    "rang",    "ran",     "said",       "sought",    "sold",     "sent",
      "shook", "shone",   "shot",    "shrank",  "sang",       "sank",      "slept",    "slid",
      "spoke", "sped",    "spent",   "spun",    "sprang",     "stood",     "stole",    "stuck",
      "stung", "struck",  "swore",   "swept",   "swam",       "swung",     "took",     "taught",
      "tore",  "told",    "thought", "threw",   "understood", "woke",      "wore",     "wove",
      "wept",  "won",     "wrote",   "befell",  "overcame",   "undertook", "withdrew", "felt",
      "found", "cost",    "rose",    "fell",    "saw",        "broke",     "sat",      "lay",
      "bound", "ground",  "wound",   "lit",     "sprung",     "strode",    "wrung"};
  return irregularPasts.contains(word) ||
         (word.size() >= 5 && word.ends_with("ed") && !word.ends_with("eed") && word != "hundred");
}

// Whether a past form is never a participle, so that it is the finite verb of a clause (gave,
// not given; took, wrote, began).
bool pastOnlyVerb(std::string_view word) {
  static const std::unordered_set<std::string_view> pasts = {
      "arose", "ate",      "became",    "began",    "blew",   "came", "chose",  "drank",   "drew",
      "drove", "flew",     "forgot",    "froze",    "gave",   "went", "grew",   "knew",    "rode",
      "rang",  "ran",      "shook",     "shrank",   "sang",   "sank", "spoke",  "sprang",  "stole",
      "swore", "swam",     "took",      "tore",     "threw",  "woke", "wore",   "wrote",   "rose",
      "fell",  "overcame", "undertook", "withdrew", "strode", "saw",  "befell", "forgave", "broke"};
  return pasts.contains(word);
}

// Whether "that" after the opening word opens a relative clause, or may: the word after it is
// no noun that "that" could point to but a verb, an adverb or a pronoun (Progress that we
// made, Use that exceeds the limit, Conduct that violated the rules, Record that stood, Use
// that is free). A verb in -s or -ed, an irregular past, an adverb in -ly or of the pending
// context's list are taken as such; singular nouns in -ss, -us, -is, -as stay nouns.
bool relativeThatBefore(const std::vector<LuxTtsG2p::Item>& items,
                        const std::vector<std::string>& lowered, std::size_t k,
                        const LuxTtsG2p::WordSet& pauseWords, const LuxTtsG2p::WordSet& adverbs) {
  if (k >= lowered.size() || lowered[k].empty()) return false;
  const std::string& word = lowered[k];
  if (opensClause(word, pauseWords) || determiners().contains(word) || adverbs.contains(word))
    return true;
  const auto key = LuxTtsG2p::flagKey(items[k].text);
  if (key && finiteVerbKeys().contains(*key)) return true;
  if (mayBePastVerb(word) || word.ends_with("ly")) return true;
  return word.ends_with('s') && !word.ends_with("ss") && !word.ends_with("us") &&
         !word.ends_with("is") && !word.ends_with("as");
}

// Whether a word opening the chunk, by the words after it, gives an order (Read the last
// chapter, Use this option with care): a determiner follows it, whose noun phrase can be its
// object, and the rest of the sentence (up to its end or a break stronger than a comma) holds
// no finite verb of its own. Its noun otherwise, or
// where the words do not tell: the determiner opens a time (Progress these past two years has
// been slow, Live every Thursday), "that" opens a relative clause (Contract that we signed
// expired), a verb follows the noun phrase that has no clause of its own to belong to (Project
// this size is hard to manage; Progress the team and its partners made surprised everyone), a
// clause after a comma has its own subject and verb, so that the words before it were a phrase
// of that clause (Read the right way, the poem is a love letter), or a participle with a bare
// noun ends the sentence, as headlines write (Object the size of a grapefruit found on beach).
// A relative word, a conjunction or a subject pronoun opens a clause, which takes the next
// verb as its own (Use the file that was given, Use the money we raised).
bool opensWithOrder(const LuxTtsG2p& g2p, const std::vector<LuxTtsG2p::Item>& chunkItems,
                    const std::vector<bool>& chunkFlags,
                    const std::vector<std::string>& chunkLowered,
                    const LuxTtsG2p::SentenceTime& sentence) {
  const LuxTtsG2p::WordSet& pauseWords = g2p.pauseWords();
  if (chunkItems.size() < 2 || chunkItems[1].kind != LuxTtsG2p::Item::Kind::word ||
      !determiners().contains(chunkLowered[1]))
    return false;
  if (chunkLowered[1] == "that" &&
      relativeThatBefore(chunkItems, chunkLowered, 2, pauseWords, g2p.verbextend()))
    return false;
  // The chunk and those a comma joins to it, one after the other, each later one after an
  // empty literal that marks the comma.
  std::vector<LuxTtsG2p::Item> items = chunkItems;
  std::vector<std::string> lowered = chunkLowered;
  std::vector<bool> bracketFlags = chunkFlags;
  bracketFlags.resize(items.size(), false);
  for (const auto& [later, laterFlags] : sentence.afterCommas) {
    items.push_back(LuxTtsG2p::Item::literal(""));
    lowered.emplace_back();
    bracketFlags.push_back(false);
    for (std::size_t i = 0; i < later->size(); ++i) {
      items.push_back((*later)[i]);
      lowered.push_back((*later)[i].kind == LuxTtsG2p::Item::Kind::word
                            ? foundation::lowercased((*later)[i].text)
                            : "");
      bracketFlags.push_back(i < laterFlags->size() && (*laterFlags)[i]);
    }
  }
  const std::size_t count = items.size();
  const auto isWord = [&](std::size_t i) {
    return i < count && items[i].kind == LuxTtsG2p::Item::Kind::word;
  };
  const auto commaBefore = [&](std::size_t i) {
    return i > 0 && items[i - 1].kind == LuxTtsG2p::Item::Kind::literal &&
           items[i - 1].text.empty();
  };
  // A word in -ed that the lexicon does not hold is no English verb (sched_yield).
  const auto pastVerb = [&](const std::string& word) {
    return mayBePastVerb(word) && g2p.lookupRow(word).has_value();
  };
  static const std::unordered_set<std::string_view> times = {
      "day",        "days",    "night",     "nights",   "morning",   "mornings", "afternoon",
      "afternoons", "evening", "evenings",  "week",     "weeks",     "weekend",  "weekends",
      "month",      "months",  "year",      "years",    "time",      "times",    "summer",
      "summers",    "winter",  "winters",   "fall",     "spring",    "autumn",   "autumns",
      "season",     "seasons", "hour",      "hours",    "moment",    "moments",  "decade",
      "decades",    "century", "centuries", "semester", "semesters", "quarter",  "quarters"};
  // Times that only a time or measure determiner makes a time of (every Thursday, this term;
  // but the term "block").
  static const std::unordered_set<std::string_view> namedTimes = {
      "monday",    "tuesday", "wednesday", "thursday",   "friday",    "saturday",
      "sunday",    "mondays", "tuesdays",  "wednesdays", "thursdays", "fridays",
      "saturdays", "sundays", "term",      "terms",      "weekday",   "weekdays"};
  // Names of times that end a clause's time phrase (in March, last Monday).
  static const std::unordered_set<std::string_view> timeNames = {
      "january", "february",  "march",     "april",    "may",      "june",
      "july",    "august",    "september", "october",  "november", "december",
      "monday",  "tuesday",   "wednesday", "thursday", "friday",   "saturday",
      "sunday",  "yesterday", "today",     "week",     "month",    "year",
      "weekend", "spring",    "summer",    "autumn",   "winter"};
  // Determiners that make a time or a measure of their words (these past two years, this size);
  // after the others only a time right after them does (the day, but the date/time format).
  static const std::unordered_set<std::string_view> adverbialDeterminers = {
      "this", "that", "these", "those", "every", "each", "some", "another"};
  static const std::unordered_set<std::string_view> prepositions = {
      "to",      "of",      "in",     "on",   "at",    "for",  "with",
      "from",    "by",      "into",   "onto", "about", "over", "under",
      "through", "without", "within", "per",  "via",   "like", "instead"};
  const bool adverbial = adverbialDeterminers.contains(lowered[1]);
  const bool singular =
      adverbial && lowered[1] != "these" && lowered[1] != "those" && lowered[1] != "some";
  // A participle is followed by a preposition or by one of the adverbs that point into the text
  // (the constants defined in the module, the functions described below).
  static const std::unordered_set<std::string_view> afterParticiple = {
      "below", "above", "here", "earlier", "later", "elsewhere", "previously"};
  const auto participleBefore = [&](std::size_t k) {
    return isWord(k) && (prepositions.contains(lowered[k]) || afterParticiple.contains(lowered[k]));
  };
  // A noun without a determiner after a participle's preposition that ends the sentence, as
  // headlines write (found on beach); not the nouns of phrases that a text's own sentences end
  // with (stored on disk, listed in order, shown on screen).
  static const std::unordered_set<std::string_view> phraseNouns = {
      "detail",     "order",   "turn",     "time",   "use",      "place",        "general",
      "particular", "advance", "full",     "part",   "screen",   "line",         "demand",
      "request",    "purpose", "default",  "print",  "total",    "addition",     "common",
      "question",   "error",   "hand",     "front",  "top",      "bottom",       "back",
      "disk",       "file",    "startup",  "boot",   "exit",     "installation", "login",
      "save",       "load",    "runtime",  "memory", "sequence", "step",         "mind",
      "effect",     "case",    "practice", "future", "stock",    "sale",         "board"};
  const auto headlineEnd = [&](std::size_t k) {
    if (!isWord(k + 1) || !prepositions.contains(lowered[k + 1]) || !isWord(k + 2) ||
        k + 3 != count)
      return false;
    const std::string& noun = lowered[k + 2];
    const std::u32string written = foundation::unicodeScalars(items[k + 2].text);
    return !written.empty() && !isUpper(written.front()) && !determiners().contains(noun) &&
           !prepositions.contains(noun) && !opensClause(noun, pauseWords) &&
           !phraseNouns.contains(noun) && g2p.lookupRow(noun).has_value();
  };
  const auto plural = [](const std::string& word) {
    return word.ends_with('s') && !word.ends_with("ss") && word.find('\'') == std::string::npos;
  };
  static const std::unordered_set<std::string_view> objectPronouns = {"me", "you", "him", "her",
                                                                      "it", "us",  "them"};
  int openClauses = 0;    // clauses opened whose own verb is still to come
  bool verbSeen = false;  // a verb that such a clause took
  bool inPhrase = true;   // still in the determiner's noun phrase (up to a preposition)
  // After a comma: whether the words there open with a subject (any word but a preposition or
  // a clause word), and no preposition has come since.
  bool afterComma = false, subjectAfterComma = false;
  // Whether the words after a comma name the object again (the ones listed below, not the one
  // included with it): no subject of a clause, nor a headline.
  bool restatedAfterComma = false;
  std::optional<std::size_t> participle;  // a past after the phrase, that may qualify it
  // Since that past: a preposition, and an object (a determiner or an object pronoun).
  bool prepositionSinceParticiple = false, objectSinceParticiple = false;
  // Whether that past follows the determiner's words, written in lower case (the union signed).
  bool participleRightAfterPhrase = false;
  for (std::size_t k = 2; k < count; ++k) {
    if (!isWord(k)) continue;
    // A parenthesis or a quotation is a clause or a name of its own.
    if (k > 2 && bracketFlags[k]) break;
    const std::string& word = lowered[k];
    const bool chunkStart = commaBefore(k);
    // A subject that opens the words after a comma is the sentence's own.
    const bool subject =
        subjectPronouns().contains(word) || word == "it" || word == "there" || word == "this";
    if (chunkStart) {
      afterComma = true, inPhrase = false;
      subjectAfterComma =
          subject || !(prepositions.contains(word) || opensClause(word, pauseWords));
      const std::size_t j = word == "not" ? k + 1 : k;
      restatedAfterComma = isWord(j + 1) && determiners().contains(lowered[j]) &&
                           (lowered[j + 1] == "one" || lowered[j + 1] == "ones");
      if (restatedAfterComma) subjectAfterComma = false;
    }
    if (participle && !prepositionSinceParticiple &&
        (determiners().contains(word) || objectPronouns.contains(word)))
      objectSinceParticiple = true;
    // A conjunction before a determiner opens a clause of its own (Close the lid or the soup
    // will boil over, Use the stairs until the lift is repaired), unless a past stands before it
    // that may be a relative clause's verb: then "since", "after" and the like are prepositions
    // (Progress the firm made since the merger slowed). "and" opens one only where the first
    // verb after its determiner is a finite one (Use the coupon and the shipping is free); before
    // a past it joins noun phrases (the team and its partners made).
    static const std::unordered_set<std::string_view> joiningWords = {
        "and", "or", "nor", "since", "after", "before", "until", "till"};
    bool joinsPhrases =
        joiningWords.contains(word) && isWord(k + 1) && determiners().contains(lowered[k + 1]);
    if (joinsPhrases && !participle) {
      joinsPhrases = word == "and" || word == "nor";
      for (std::size_t j = k + 2; joinsPhrases && isWord(j) && !commaBefore(j); ++j) {
        if (finiteVerbAt(items, lowered, j)) {
          joinsPhrases = false;
          break;
        }
        if (pastVerb(lowered[j]) || opensClause(lowered[j], pauseWords)) break;
      }
    }
    if (opensClause(word, pauseWords) && !joinsPhrases) {
      if (!(chunkStart && subject)) ++openClauses;
      inPhrase = false;
      continue;
    }
    if (finiteVerbAt(items, lowered, k)) {
      if (openClauses == 0) return false;
      --openClauses;
      verbSeen = true;
      continue;
    }
    if (prepositions.contains(word)) {
      inPhrase = false;
      prepositionSinceParticiple = true;
      subjectAfterComma = false;
      // An infinitive right after the object says what the order is for (Use the animation
      // timeline to specify the duration); after a verb it may be that verb's (Progress the
      // team made to date surprised everyone).
      if (word == "to" && !(isWord(k + 1) && determiners().contains(lowered[k + 1])) &&
          !participle && !verbSeen)
        return true;
    }
    if (inPhrase && times.contains(word) && (k == 2 || adverbial)) return false;
    if (inPhrase && namedTimes.contains(word) && adverbial) return false;
    // A word after a determiner, a quantifier or a preposition is a noun or qualifies one (all
    // installed extensions).
    static const std::unordered_set<std::string_view> quantifiers = {
        "all",  "any",  "no",  "both", "other", "several", "many",
        "more", "most", "few", "such", "newly", "recently"};
    if (k < 3 || lowered[k - 1].empty() || determiners().contains(lowered[k - 1]) ||
        quantifiers.contains(lowered[k - 1]) || prepositions.contains(lowered[k - 1]))
      continue;
    if (pastVerb(word)) {
      // A past before an adverb that points into the text qualifies a noun (the function
      // called earlier, the guidelines attached below) once the order's object has a
      // participle of its own or a comma has closed it (the ones listed below).
      static const std::unordered_set<std::string_view> pointingAdverbs = {
          "below", "above", "earlier", "previously", "elsewhere"};
      if (openClauses == 0 && (participle || afterComma) && isWord(k + 1) &&
          pointingAdverbs.contains(lowered[k + 1]))
        continue;
      // An open clause takes it as its verb, unless a verb follows and a noun comes before:
      // then it qualifies that clause's subject (Use this if the type of price quoted is not
      // known; but Use the tool it found was wrong).
      if (openClauses > 0) {
        if (k + 1 < count && finiteVerbAt(items, lowered, k + 1) &&
            !opensClause(lowered[k - 1], pauseWords))
          continue;
        --openClauses;
        verbSeen = true;
        continue;
      }
      // Not a participle: the verb of a clause (Estimate the contractor gave us seemed high).
      if (pastOnlyVerb(word)) return false;
      // After a comma, after a subject: a clause of its own (the race ended).
      if (afterComma && subjectAfterComma) return false;
      // Two pasts: a relative clause's verb, then the sentence's (Progress the team made in
      // May surprised everyone; but Use the tools provided).
      if (participle) return false;
      // After a time or measure, a past that is no participle (Contract this size expired;
      // but Read some information associated with the slot).
      if (inPhrase && adverbial && !participleBefore(k + 1)) return false;
      if (!restatedAfterComma && headlineEnd(k)) return false;
      participle = k;
      prepositionSinceParticiple = objectSinceParticiple = false;
      participleRightAfterPhrase =
          inPhrase && !isUpper(foundation::unicodeScalars(items[k].text)[0]);
      continue;
    }
    if (!plural(word) || word.ends_with("us") || word.ends_with("is")) continue;
    // After an adverb that stands before verbs (still, never, already), a verb in -s is one
    // (Record the judges set last Monday still stands).
    if (g2p.verbextend().contains(lowered[k - 1]) && lowered[k - 1] != "only" &&
        lowered[k - 1] != "even" && g2p.lookupRow(word)) {
      if (openClauses == 0) return false;
      --openClauses;
      verbSeen = true;
      continue;
    }
    // A verb in -s after a time or measure (Conduct this rude offends), after a relative
    // clause's verb right after its subject or with an object (Contract the union signed
    // expires, Contract the club offered him expires in June; but Use the tools in user defined
    // functions), or before an adverb in -ly past the noun phrase (Use the researchers make of
    // this data varies widely).
    if (inPhrase && singular) return false;
    if (participle && (participleRightAfterPhrase || objectSinceParticiple) &&
        !prepositionSinceParticiple && g2p.lookupRow(word))
      return false;
    // After the time of a relative clause, a verb in -s: after its verb (Project the council
    // approved in March stalls) or after a time that a determiner makes one (Progress the team
    // makes each year impresses everyone; but Use the March figures).
    static const std::unordered_set<std::string_view> timeDeterminers = {
        "each", "every", "this", "that", "last", "next", "per"};
    if (timeNames.contains(lowered[k - 1]) && g2p.lookupRow(word) &&
        (participle || (k >= 2 && timeDeterminers.contains(lowered[k - 2]))))
      return false;
    if (!inPhrase && isWord(k + 1) && lowered[k + 1].size() > 4 && lowered[k + 1].ends_with("ly") &&
        g2p.lookupRow(lowered[k + 1]))
      return false;
  }
  return true;
}
}  // namespace

bool LuxTtsG2p::placesLaterInPast(const std::vector<Item>& items) {
  const auto lowered = loweredWords(items);
  for (std::size_t i = 0; i < lowered.size(); ++i)
    if (timeWordAt(lowered, i, false)) return true;
  return false;
}

std::optional<bool> LuxTtsG2p::pastAhead(const std::vector<Item>& items) const {
  return pastAheadFrom(loweredWords(items), 0);
}

// The words from `from` on, left to right: a time word that places what stands before it in
// the past, or a word that opens another clause (a subject pronoun, a conjunction before which
// a break may fall, "than"), whichever comes first. The time of a noun (from last week) is
// passed over.
std::optional<bool> LuxTtsG2p::pastAheadFrom(const std::vector<std::string>& lowered,
                                             std::size_t from) const {
  for (std::size_t i = from; i < lowered.size(); ++i) {
    if (lowered[i].empty()) continue;
    if (subjectPronouns().contains(lowered[i]) || pauseWords_.contains(lowered[i]) ||
        lowered[i] == "than")
      return false;
    if (const auto end = nounTimeEnd(lowered, i)) {
      i = *end;
      continue;
    }
    if (timeWordAt(lowered, i, true)) return true;
  }
  return std::nullopt;
}

std::vector<std::string> LuxTtsG2p::phonemizeChunk(const std::vector<Item>& items,
                                                   const std::vector<bool>& bracketFlags) const {
  return phonemizeChunk(items, bracketFlags, SentenceTime{});
}

std::vector<std::string> LuxTtsG2p::phonemizeChunk(const std::vector<Item>& items,
                                                   const std::vector<bool>& bracketFlags,
                                                   SentenceTime sentence) const {
  const std::size_t count = items.size();
  const auto bracketBefore = [&](std::size_t i) {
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
    for (std::size_t n = limit; n >= 2 && !matched; --n) {
      bool usable = true;
      std::string key;
      for (std::size_t i = j; i < j + n && usable; ++i) {
        usable = isWord(i) && (i == j || !bracketBefore(i));
        if (!usable) break;
        if (i > j) key += ' ';
        key += lowered[i];
      }
      if (!usable) continue;
      const auto it = phrases_.find(key);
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
    std::size_t sinceBreak = bracketBefore(unit.first) ? 0 : run;
    if (unit.kind == UnitKind::word) {
      const std::string& word = items[unit.first].text;
      unit.tag = homographContext(word, verb, verbs, noun, past);
      if (pauseWords_.contains(lowered[unit.first]) && sinceBreak >= 2 && unit.first + 1 != count) {
        unit.pause = true;
        sinceBreak = 0;
      }
    }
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
      if (!(key && verbextend_.contains(*key))) {
        for (int* counter : {&verb, &verbs, &noun, &past})
          if (*counter > 0) --*counter;
      }
    }
    if (!unit.pause) sinceBreak += unit.count;
    run = sinceBreak;
  }

  // An order that opens a sentence (Read the last chapter, Close the door): a capitalized
  // homograph with a verb reading that begins the chunk is that verb where the words after it
  // show an object and no verb of its own (opensWithOrder), while the lexicon's own reading may
  // be another (read: ɹˈɛd). A plural is no order but the subject (Objects this small are hard
  // to see).
  const auto plural = [](std::string_view word) {
    return word.ends_with('s') && !word.ends_with("ss");
  };
  if (!units.empty() && units[0].kind == UnitKind::word && !units[0].tag && !plural(lowered[0])) {
    const auto forms = homographs_.find(lowered[0]);
    const std::u32string first = foundation::unicodeScalars(items[0].text);
    if (forms != homographs_.end() && forms->second.count("verb") && !first.empty() &&
        isUpper(first.front()) && opensWithOrder(*this, items, bracketFlags, lowered, sentence)) {
      units[0].tag = "verb";
    }
  }

  // A homograph right after an ordinal that follows a possessive (The band's first record) is
  // a noun, where the possessive's "'s" would count as "is". A pronoun's "'s" is that "is"
  // (He's first to record).
  static const std::unordered_set<std::string_view> ordinals = {"first", "second", "third",
                                                                "last",  "next",   "latest"};
  static const std::unordered_set<std::string_view> pronounsBeforeIs = {
      "it", "he", "she", "that", "there", "here", "what", "who", "where", "how", "let"};
  for (auto& unit : units) {
    const std::size_t i = unit.first;
    if (unit.kind != UnitKind::word || i < 2 || !isWord(i - 1) || !isWord(i - 2) ||
        !ordinals.contains(lowered[i - 1]))
      continue;
    const std::string owner = luxtts_g2p::foldingApostrophes(lowered[i - 2]);
    if (!owner.ends_with("'s") || pronounsBeforeIs.contains(owner.substr(0, owner.size() - 2)))
      continue;
    const auto forms = homographs_.find(lowered[i]);
    if (forms != homographs_.end() && forms->second.count("noun")) unit.tag = "noun";
  }

  // A homograph with a past reading (read, wound) right after a subject pronoun, which makes
  // it a verb in the present by the left context, reads in the past when the sentence places
  // itself there with a time word the left-context counters cannot see: after the word in the
  // same clause (I read it last week, I read it, a week ago) or too far before it (Yesterday I
  // read), or in an earlier chunk of the sentence (Yesterday, I read). A time word of another
  // clause says nothing (I read every day, but last week I was ill). A question's auxiliary
  // before the pronoun keeps the present (Did you read it last week); without the pronoun the
  // left context decides alone: an order (Read the last chapter), a noun (The wound healed last
  // week), after a modal (I will read).
  for (auto& unit : units) {
    if (unit.kind != UnitKind::word || (unit.tag && *unit.tag != "verb")) continue;
    const auto forms = homographs_.find(lowered[unit.first]);
    if (forms == homographs_.end() || !forms->second.count("past")) continue;
    std::size_t before = unit.first;
    while (before > 0 && isWord(before - 1) && verbextend_.contains(lowered[before - 1])) --before;
    if (before == 0 || !isWord(before - 1) || !subjectPronouns().contains(lowered[before - 1]))
      continue;
    const std::size_t subject = before - 1;
    if (subject > 0 && isWord(subject - 1)) {
      const auto key = flagKey(items[subject - 1].text);
      if (key && verbf_.contains(*key)) continue;
    }
    bool past = sentence.pastBefore;
    for (std::size_t i = 0; i < unit.first && !past; ++i)
      past = isWord(i) && timeWordAt(lowered, i, false);
    if (!past) past = pastAheadFrom(lowered, unit.first + 1).value_or(sentence.pastAfter);
    if (past) unit.tag = "past";
  }

  // Realization, right to left.
  std::vector<std::string> out(units.size());
  std::optional<std::string> nextPhoneme;
  bool breakAfter = false, stressAfter = false, stressAnywhereAfter = false;
  for (std::size_t u = units.size(); u-- > 0;) {
    const Unit& unit = units[u];
    const std::size_t end = unit.first + unit.count;
    const bool atEnd = end == count, isFirst = unit.first == 0;
    const Item& item = items[unit.first];
    std::string result;
    switch (unit.kind) {
      case UnitKind::word: {
        const std::string& word = item.text;
        if (readLetterByLetter(word, allcapsWords_)) {
          result = spellLetters(word);
          break;
        }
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
    nextPhoneme = firstPhoneme(result);
    breakAfter = unit.pause || bracketBefore(unit.first);
    out[u] = std::move(result);
  }
  return out;
}

}  // namespace drovan
