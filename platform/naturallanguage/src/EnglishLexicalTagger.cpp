/*
 * Finds the word at a byte offset and gives its lexical class. The text is split into lower-case
 * words, and the first of three stages that applies decides: the closed-class tables, then the
 * neighbour rules for words that also name a symbol, then the WordNet lexicon. The tables hold
 * lower-case ASCII entries, so lookups rely on words() having lowered the text. They are built on
 * first use and only read afterwards.
 */
#include "naturallanguage/EnglishLexicalTagger.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "naturallanguage/WordNetLexicon.h"

namespace nl {
namespace {

using Set = std::unordered_set<std::string_view>;

// This set and the ones below hold views of string literals, which live as long as the program;
// views of temporary strings would dangle.
const Set& determiners() {
  static const Set s = {"the",  "a",     "an",     "this",    "that", "these",   "those",
                        "my",   "your",  "his",    "her",     "its",  "our",     "their",
                        "each", "every", "some",   "any",     "no",   "another", "which",
                        "what", "whose", "either", "neither", "such"};
  return s;
}
const Set& pronouns() {
  static const Set s = {"i",      "you",       "he",         "she",     "it",
                        "we",     "they",      "me",         "him",     "us",
                        "them",   "myself",    "yourself",   "himself", "herself",
                        "itself", "ourselves", "themselves", "who",     "whom",
                        "mine",   "yours",     "hers",       "ours",    "theirs"};
  return s;
}
const Set& subjectPronouns() {
  static const Set s = {"i", "you", "he", "she", "we", "they"};
  return s;
}
// The contractions can match because isWordByte accepts the ASCII apostrophe, so "don't" reaches
// the lookup as one word.
const Set& modals() {
  static const Set s = {"will", "would", "can",  "could", "shall", "should", "may",   "might",
                        "must", "do",    "does", "did",   "don't", "won't",  "can't", "let's"};
  return s;
}
const Set& auxiliaries() {
  static const Set s = {"is",    "are", "was", "were", "be", "been",
                        "being", "am",  "has", "have", "had"};
  return s;
}
const Set& prepositions() {
  static const Set s = {"of",     "in",      "on",      "at",      "by",      "for",    "with",
                        "from",   "into",    "onto",    "over",    "under",   "about",  "after",
                        "before", "between", "through", "during",  "without", "within", "against",
                        "across", "along",   "around",  "behind",  "beyond",  "near",   "per",
                        "than",   "via",     "toward",  "towards", "upon"};
  return s;
}
const Set& conjunctions() {
  static const Set s = {"and", "or",      "but", "nor",   "so",
                        "yet", "because", "if",  "while", "although"};
  return s;
}
const Set& interjections() {
  static const Set s = {"oh", "hey", "hello", "hi", "wow", "ouch", "oops", "yes", "okay", "ok"};
  return s;
}
// "oh" is listed here and among the interjections; isNumber() leaves it out, so it is tagged as an
// interjection.
const Set& numberWords() {
  static const Set s = {"zero",     "one",      "two",      "three",   "four",    "five",
                        "six",      "seven",    "eight",    "nine",    "ten",     "eleven",
                        "twelve",   "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
                        "eighteen", "nineteen", "twenty",   "thirty",  "forty",   "fifty",
                        "sixty",    "seventy",  "eighty",   "ninety",  "hundred", "thousand",
                        "million",  "billion",  "trillion", "oh"};
  return s;
}
// Words that also name a written symbol, whose use the context decides.
const Set& symbolNames() {
  static const Set s = {"period",    "dash",   "colon",      "pipe",    "slash",
                        "dot",       "plus",   "hash",       "percent", "comma",
                        "semicolon", "hyphen", "underscore", "tilde",   "asterisk",
                        "ampersand", "equals", "minus",      "times"};
  return s;
}

// The range from start up to but not including end counts bytes in the original text. Lowering
// changes ASCII letters only, so lower has the same length as that range.
struct Word {
  size_t start;
  size_t end;
  std::string lower;
};

// Bytes from 0x80 up belong to multi-byte UTF-8 characters; accepting them keeps a word with
// accented letters whole without decoding it.
bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'' ||
         c >= 0x80;
}

// Separators leave no trace in the result, so neighbours are found across punctuation: in "five,
// plus three" the word before "plus" is "five".
std::vector<Word> words(std::string_view text) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < text.size()) {
    if (!isWordByte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && isWordByte(static_cast<unsigned char>(text[i]))) ++i;
    std::string lower(text.substr(start, i - start));
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back({start, i, std::move(lower)});
  }
  return out;
}

// Accepts a listed number word or a run of ASCII digits. "3.5" never arrives as one word, since
// words() splits it at the point.
bool isNumber(std::string_view w) {
  if (numberWords().count(w) && w != "oh") return true;
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

// Numbers, interjections and "not" are left out, so symbolNameClass treats them like content
// words.
bool isFunctionWord(std::string_view w) {
  return determiners().count(w) || pronouns().count(w) || modals().count(w) ||
         auxiliaries().count(w) || prepositions().count(w) || conjunctions().count(w) || w == "to";
}

// Returns nothing for a word outside the tables, which sends the caller on to the later stages.
std::optional<LexicalClass> closedClass(std::string_view w) {
  if (determiners().count(w)) return LexicalClass::determiner;
  if (pronouns().count(w)) return LexicalClass::pronoun;
  if (w == "to" || w == "not") return LexicalClass::particle;
  if (prepositions().count(w)) return LexicalClass::preposition;
  if (conjunctions().count(w)) return LexicalClass::conjunction;
  if (modals().count(w) || auxiliaries().count(w)) return LexicalClass::verb;
  if (interjections().count(w)) return LexicalClass::interjection;
  if (isNumber(w)) return LexicalClass::number;
  return std::nullopt;
}

// The lexicon lists the most frequent sense first, so the front is the best guess without context.
// A word it does not know, such as a rare name, counts as a noun.
LexicalClass openClass(std::string_view w) {
  auto classes = WordNetLexicon::classes(w);
  return classes.empty() ? LexicalClass::noun : classes.front();
}

bool has(const std::vector<LexicalClass>& classes, LexicalClass c) {
  for (auto x : classes)
    if (x == c) return true;
  return false;
}

// Asks for the exact entry, since isVerbForm() strips the endings itself and must not accept a
// stem that is only another inflected form.
bool isVerb(std::string_view w) { return has(WordNetLexicon::entry(w), LexicalClass::verb); }

// A past or gerund form of a verb ("ended", "dropping", "moved").
bool isVerbForm(std::string_view w) {
  for (std::string_view suffix : {"ed", "ing"}) {
    // Requires a stem of at least three letters, so "red" and "king" are not taken for verb forms.
    if (w.size() <= suffix.size() + 2 || !w.ends_with(suffix)) continue;
    std::string_view stem = w.substr(0, w.size() - suffix.size());
    // The second test restores a dropped 'e': "moved" leaves "mov", and "move" is the verb.
    if (isVerb(stem) || isVerb(std::string(stem) + "e")) return true;
    // Undoes a doubled consonant: "dropping" leaves "dropp", and without its last letter that is
    // "drop".
    if (stem.size() > 2 && stem.back() == stem[stem.size() - 2] &&
        isVerb(stem.substr(0, stem.size() - 1)))
      return true;
  }
  return false;
}

// The class of a symbol-name word from its neighbours.
LexicalClass symbolNameClass(const std::string& w, const Word* prev, const Word* next) {
  // The rules below run from strong evidence to weak and the first match returns, so moving one
  // changes the result for words that fit several.
  auto lexicon = WordNetLexicon::classes(w);
  if (prev) {
    const std::string& p = prev->lower;
    if (determiners().count(p)) return LexicalClass::noun;
    if (p == "to" || modals().count(p) || subjectPronouns().count(p))
      return has(lexicon, LexicalClass::verb) ? LexicalClass::verb : LexicalClass::noun;
    // A symbol between two numbers, as in "five plus three", or after a number at the end of the
    // text. "percent" needs only the number before it, so "five percent of" qualifies too.
    if (isNumber(p) && (!next || isNumber(next->lower) || w == "percent"))
      return LexicalClass::otherWord;
    auto pc = WordNetLexicon::classes(p);
    // Looks at the most frequent sense only, so "long dash" makes "dash" a noun. Number words can
    // be listed as adjectives as well, which is why the next line excludes them.
    bool adjectiveBefore = !pc.empty() && pc.front() == LexicalClass::adjective;
    if (adjectiveBefore && !isNumber(p)) return LexicalClass::noun;
  }
  if (next) {
    const std::string& n = next->lower;
    // A word that is followed by an auxiliary, a modal, a preposition or "to" acts as the head of
    // a phrase, as in "period of".
    if (auxiliaries().count(n) || modals().count(n) || prepositions().count(n) || n == "to")
      return LexicalClass::noun;
    // Must come before the symbol rules below: in "class period ended" both neighbours are content
    // words, and "period" would otherwise be tagged otherWord.
    if (isVerbForm(n)) return LexicalClass::noun;
    // Content words on both sides, as in "john dot smith", mean the symbol is being spoken. At the
    // start of the text the word after it decides alone.
    if (prev && !isFunctionWord(prev->lower) && !isFunctionWord(n)) return LexicalClass::otherWord;
    if (!prev && !isFunctionWord(n)) return LexicalClass::otherWord;
  }
  // Said last after another word: a dictated mark ("see you soon period").
  if (prev && !next) return LexicalClass::otherWord;
  // No rule fitted, for instance because the word is the whole text, so its most frequent sense
  // decides.
  return lexicon.empty() ? LexicalClass::noun : lexicon.front();
}

}  // namespace

std::optional<LexicalClass> EnglishLexicalTagger::lexicalClass(std::string_view text,
                                                               size_t byteOffset) const {
  auto list = words(text);
  for (size_t i = 0; i < list.size(); ++i) {
    // An offset in the middle of a word selects that word. One on a space, on ASCII punctuation or
    // past the end matches no word, and the function returns nothing.
    if (byteOffset < list[i].start || byteOffset >= list[i].end) continue;
    const std::string& w = list[i].lower;
    if (auto closed = closedClass(w)) return closed;
    if (symbolNames().count(w)) {
      // A null pointer tells symbolNameClass that the word is the first or the last one. The
      // pointers refer to elements of list, which does not change while they are in use.
      const Word* prev = i > 0 ? &list[i - 1] : nullptr;
      const Word* next = i + 1 < list.size() ? &list[i + 1] : nullptr;
      return symbolNameClass(w, prev, next);
    }
    return openClass(w);
  }
  return std::nullopt;
}

}  // namespace nl
