/*
 * Turns French text into one phoneme string in two passes. phonemize normalizes the text, tokenize
 * cuts it, and each token, or run of tokens that forms a fixed phrase, becomes an Item. Ordinary
 * words go through wordItem, which takes off an elided prefix, picks a stress level and asks the
 * caller's lookup by way of phonemizeWord or, for hyphenated words, compoundPhonemes. The second
 * pass needs the finished items, because a liaison consonant depends on how the next word begins;
 * joinItems then sets the spaces. The tables are built on first use and only read afterwards.
 */
#include <unordered_map>
#include <unordered_set>

#include "TTS/French/FrenchPhonology.h"
#include "foundation/Unicode.h"

namespace drovan::FrenchPhonology {
namespace {

using Set = std::unordered_set<std::string>;
using Table = std::unordered_map<std::string, std::string>;

// These win over the lexicon in lexiconLookup and come back as raw phonemes, so phonemizeWord
// still adjusts them. The search is exact, so a key has to be lower-case, as the words that
// wordItem passes are.
const Table& exceptions() {
  static const Table table{{"est", "ɛ"},   {"plus", "ply"}, {"tous", "tu"},  {"un", "œ̃"},
                           {"six", "sis"}, {"dix", "dis"},  {"fils", "fis"}, {"y", "i"},
                           {"os", "ɔs"},   {"ai", "e"},     {"es", "ɛ"},     {"as", "a"},
                           {"eu", "y"},    {"eus", "y"},    {"eut", "y"},    {"août", "ut"},
                           {"ces", "se"},  {"pays", "pɛi"}};
  return table;
}

// The words are lower-case and cut as tokenize cuts them, so "est-ce" is a single entry. The
// phonemes go out with their own stress marks and skip adjustPhonemes.
struct Phrase {
  std::vector<std::string> words;
  std::string phonemes;
};

// matchPhrase takes the first row that fits, so a phrase that begins with the words of a shorter
// one must stand before it.
const std::vector<Phrase>& phrases() {
  static const std::vector<Phrase> table{{{"tout", "le", "monde"}, "tulmˈɔ̃d"},
                                         {{"parce", "que"}, "paʁskˌə"},
                                         {{"est-ce", "que"}, "ɛs kə"},
                                         {{"c'est-à-dire"}, "sɛtadˈiʁ"},
                                         {{"etc"}, "ɛtseteʁˈa"}};
  return table;
}

// Keys are the part before the apostrophe, without it: "l'homme" is looked up here as "l".
const Table& elidedPrefixes() {
  static const Table table{
      {"jusqu", "ʒysk"}, {"lorsqu", "lɔʁsk"}, {"puisqu", "pɥisk"}, {"quoiqu", "kwak"}, {"qu", "k"},
      {"l", "l"},        {"d", "d"},          {"j", "ʒ"},          {"m", "m"},         {"n", "n"},
      {"s", "s"},        {"t", "t"},          {"c", "s"}};
  return table;
}

// Pronouns that shrink to a consonant after a hyphen: the "ce" of "est-ce" adds only "s".
const Table& invertedSubjects() {
  static const Table table{{"je", "ʒ"}, {"ce", "s"}};
  return table;
}

// Parts that stay unstressed after a hyphen. compoundPhonemes asks for them from the second part
// on, so a compound's first part is judged by functionWords instead.
const Set& clitics() {
  static const Set set{"il", "ils", "on", "vous", "nous", "tu",  "le",
                       "la", "les", "en", "y",    "lui",  "leur"};
  return set;
}

// Words spoken without stress unless punctuation or the end of the text follows. wordItem asks
// this set before semiStressedWords, so a word in both would be unstressed.
const Set& functionWords() {
  static const Set set{
      "de",     "les",   "la",    "et",    "le",    "des",    "à",     "un",     "est",    "du",
      "en",     "une",   "que",   "qui",   "a",     "il",     "pour",  "dans",   "plus",   "sur",
      "au",     "ce",    "ou",    "se",    "qu",    "leur",   "aux",   "par",    "comme",  "mais",
      "autres", "vous",  "ne",    "tout",  "y",     "ils",    "on",    "leurs",  "peu",    "tous",
      "son",    "elle",  "cette", "car",   "ces",   "sa",     "autre", "elles",  "toute",  "ses",
      "chaque", "sans",  "sous",  "nous",  "entre", "très",   "nos",   "dont",   "où",     "vos",
      "tel",    "quand", "lors",  "vers",  "eu",    "toutes", "tels",  "près",   "non",    "celles",
      "furent", "me",    "ceux",  "notre", "quel",  "cet",    "telle", "quelle", "je",     "ni",
      "mes",    "chez",  "ça",    "quant", "dès",   "votre",  "faut",  "sommes", "l",      "d",
      "j",      "m",     "n",     "s",     "t",     "c",      "jusqu", "lorsqu", "puisqu", "te",
      "tu",     "mon",   "ma",    "ton",   "ta",    "pas",    "contre"};
  return set;
}

const Set& semiStressedWords() {
  static const Set set{"avec",    "aussi",     "plusieurs", "cela",    "ainsi",  "beaucoup",
                       "après",   "plupart",   "quelques",  "encore",  "soit",   "assez",
                       "parmi",   "toujours",  "afin",      "presque", "alors",  "avant",
                       "mieux",   "durant",    "tandis",    "rien",    "depuis", "comment",
                       "quelque", "néanmoins", "jamais",    "loin",    "autour", "toutefois",
                       "lorsque", "puisque",   "lui"};
  return set;
}

// A word directly before one of these gets primary stress in wordItem.
const Set& punctuationSet() {
  static const Set set{",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
  return set;
}

// Stress marks are skipped, so a stressed initial vowel counts too. Empty phonemes give false,
// which keeps an unknown word from drawing a liaison.
bool startsLiaison(const std::string& phonemes) {
  auto first = firstNonStressScalar(phonemes);
  return first && (isVowel(*first) || *first == U'w' || *first == U'j');
}

// Number words, of which cent may end a larger number or a year (mil huit cent, dix-neuf cent).
const Set& numberWords() {
  static const Set set{
      "un",       "une",     "deux",    "trois",  "quatre",   "cinq",      "six",      "sept",
      "huit",     "neuf",    "dix",     "onze",   "douze",    "treize",    "quatorze", "quinze",
      "seize",    "vingt",   "vingts",  "trente", "quarante", "cinquante", "soixante", "septante",
      "huitante", "octante", "nonante", "cent",   "cents",    "mille",     "mil"};
  return set;
}

// cent is heard with its t only before "ans", which it always counts (il y a cent ans, jusqu'à
// cent ans). Any other plural may open a phrase of its own after a cent that names a year, a
// page or a room (À la page cent exemples et exercices se succèdent), and the words cannot tell
// that from a count, so cent keeps no t there; nor after another number word (hyphenated ones
// end in it), where it ends a larger number or a year written in words.
bool centLinksTo(const std::vector<Item>& items, std::size_t cent, const std::string& next) {
  if (next != "ans") return false;
  // At the start of the text or after punctuation, no number word can precede cent, so it is a
  // count.
  if (cent == 0 || !items[cent - 1].isWord) return true;
  const std::string& before = items[cent - 1].word;
  // Only the last part of a hyphenated word matters: in "dix-neuf cent ans" the word before is cut
  // to "neuf", a number word, and cent gets no link.
  const std::size_t dash = before.rfind('-');
  return !numberWords().count(dash == std::string::npos ? before : before.substr(dash + 1));
}

// Empty pieces are dropped, so "a--b" gives "a" and "b". The text is compared byte by byte, so
// separators must be ASCII or they could cut a UTF-8 character apart.
std::vector<std::string> splitAt(const std::string& text, std::string_view separators) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      // A moved-from string has unspecified content, so it is emptied before the next piece is
      // gathered.
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// The first scalar decides for the whole cluster, so a letter followed by combining marks is still
// a letter.
bool isLetterCharacter(const std::string& character) {
  const auto scalars = foundation::unicodeScalars(character);
  return !scalars.empty() && foundation::isLetter(scalars.front());
}

// Each part is pronounced with its own stress, then neighbours are linked inside the compound: in
// "dit-il" the second part starts with a vowel, so "dit" takes its liaison form. The parts are
// looked up one by one, not the compound as a whole.
std::pair<std::string, bool> compoundPhonemes(const std::string& rest, const Lookup& lookup) {
  const auto parts = splitAt(rest, "-");
  std::vector<std::pair<std::string, bool>> spoken;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (i == 0) {
      spoken.push_back(phonemizeWord(
          part, functionWords().count(part) ? Stress::none : Stress::primary, lookup));
    } else if (part == "t") {
      // The linking t of "a-t-il" is the bare consonant and is not looked up.
      spoken.push_back({"t", false});
    } else if (auto subject = invertedSubjects().find(part); subject != invertedSubjects().end()) {
      spoken.push_back({subject->second, false});
    } else if (clitics().count(part)) {
      spoken.push_back(phonemizeWord(part, Stress::none, lookup));
    } else if (part == "moi" || part == "toi") {
      spoken.push_back(phonemizeWord(part, Stress::secondary, lookup));
    } else {
      spoken.push_back(phonemizeWord(part, Stress::primary, lookup));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    // Each branch above adds exactly one entry, so parts and spoken share their indexes; a new
    // branch must keep to that.
    const bool linked =
        i + 1 < spoken.size() && !spoken[i + 1].second && startsLiaison(spoken[i + 1].first);
    out += linked ? liaisonForm(parts[i], spoken[i].first) : spoken[i].first;
  }
  // The flag is the first part's, since that is the sound the preceding word meets. A text of
  // hyphens alone has no parts, hence the test before front().
  return {out, spoken.empty() ? false : spoken.front().second};
}

Item wordItem(const std::vector<Token>& tokens, std::size_t index, const Lookup& lookup) {
  const Token& token = tokens[index];
  std::string lw = foundation::lowercased(token.text);
  // Noted before the apostrophes are removed, because "l'" and a plain "l" look the same
  // afterwards.
  const bool endedWithApostrophe = lw.ends_with("'");
  while (lw.ends_with("'")) lw.pop_back();
  // Tested on the text as written, since lower-casing loses the capitals.
  if (isAcronym(token.text)) return {true, spellAcronym(lw), lw, false, token.spaceBefore};

  std::string prefix;
  std::string rest = lw;
  // A prefix cut off from its word, as in "l'" before a quotation mark, is all there is to say:
  // rest is emptied so that nothing is looked up.
  if (endedWithApostrophe && elidedPrefixes().count(lw)) {
    prefix = elidedPrefixes().at(lw);
    rest.clear();
  } else if (auto cut = lw.find('\''); cut != std::string::npos && !lookup(lw)) {
    // Reached only when the lookup does not know the whole word, so an entry such as "aujourd'hui"
    // can stay in one piece. An unlisted head leaves the word whole, for phonemizeWord to split.
    auto head = elidedPrefixes().find(lw.substr(0, cut));
    if (head != elidedPrefixes().end()) {
      prefix = head->second;
      rest = lw.substr(cut + 1);
    }
  }

  // When the lookup knew "l'homme" as a whole, rest still holds the prefix. The core "homme" is
  // what stress and liaison go by.
  std::string core = rest;
  if (auto cut = rest.find('\''); cut != std::string::npos) {
    if (elidedPrefixes().count(rest.substr(0, cut))) core = rest.substr(cut + 1);
  }

  Stress stress = functionWords().count(core)       ? Stress::none
                  : semiStressedWords().count(core) ? Stress::secondary
                                                    : Stress::primary;
  // The end of the text counts as a full stop, so the last word is stressed even if it is a
  // function word.
  const std::string next = index + 1 < tokens.size() ? tokens[index + 1].text : ".";
  if (punctuationSet().count(next)) stress = Stress::primary;

  std::pair<std::string, bool> spoken{"", false};
  // Neither stress list holds a hyphenated word, so these arrive with primary stress and are then
  // stressed part by part.
  if (rest.find('-') != std::string::npos && stress == Stress::primary) {
    spoken = compoundPhonemes(rest, lookup);
  } else if (!rest.empty()) {
    spoken = phonemizeWord(rest, stress, lookup);
  }
  // The prefix is added after stress has been applied, so it cannot shift the stressed vowel.
  if (!prefix.empty()) spoken.first = adjustPhonemes(prefix, "") + spoken.first;
  return {true, std::move(spoken.first), core, spoken.second, token.spaceBefore};
}

}  // namespace

std::optional<LookupAnswer> lexiconLookup(const std::string& word,
                                          const PronunciationLexicon& lexicon) {
  if (auto exception = exceptions().find(word); exception != exceptions().end()) {
    return LookupAnswer::raw(exception->second);
  }
  auto found = PronunciationLexicon::lookup(word, lexicon.lower, lexicon.caseSensitive);
  if (!found) return std::nullopt;
  // Lower-cased and composed first, so a capital or a separate combining accent does not change
  // which key is asked for.
  const bool hAspire =
      lexicon.hAspireWords.count(foundation::nfc(foundation::lowercased(word))) > 0;
  return LookupAnswer::lexicon(std::move(*found), hAspire);
}

std::pair<std::string, bool> phonemizeWord(const std::string& word, Stress stress,
                                           const Lookup& lookup) {
  auto answer = lookup(word);
  if (!answer) {
    // Without a separator there is nothing left to split. This also ends the recursion, since the
    // pieces below contain neither mark.
    if (word.find_first_of("-'") == std::string::npos) return {"", false};
    std::string joined;
    for (const auto& piece : splitAt(word, "-'")) {
      // Pieces are joined unstressed and the stress is applied once to the result, so the word
      // does not get one mark per piece.
      joined += phonemizeWord(piece, Stress::none, lookup).first;
    }
    return {applyStress(joined, stress), false};
  }
  if (answer->source == LookupAnswer::Source::raw) {
    // Read from the phonemes as given, before adjustPhonemes can change them.
    const bool hAspire = answer->phonemes.starts_with("ʼ");
    return {applyStress(adjustPhonemes(answer->phonemes, word), stress), hAspire};
  }
  // An entry with its own primary mark is kept as stored. Otherwise its marks are removed first,
  // so that old and new ones do not mix.
  if (stress == Stress::primary && answer->phonemes.find("ˈ") != std::string::npos) {
    return {answer->phonemes, answer->hAspire};
  }
  return {applyStress(stripStressMarks(answer->phonemes), stress), answer->hAspire};
}

// Works on grapheme clusters, so an accented letter is not split from its marks. Whitespace makes
// no token but sets a flag on the next one.
std::vector<Token> tokenize(std::string_view text) {
  const auto characters = foundation::graphemeClusters(text);
  std::vector<Token> tokens;
  bool pendingSpace = false;
  std::size_t i = 0;
  while (i < characters.size()) {
    const std::string& character = characters[i];
    const auto scalars = foundation::unicodeScalars(character);
    const char32_t first = scalars.empty() ? U'\uFFFD' : scalars.front();
    if (foundation::isWhitespace(first)) {
      pendingSpace = true;
      ++i;
    } else if (foundation::isLetter(first)) {
      std::string word = character;
      std::size_t j = i + 1;
      while (j < characters.size()) {
        const std::string& c = characters[j];
        if (isLetterCharacter(c)) {
          word += c;
          ++j;
        } else if ((c == "'" || c == "-") && j + 1 < characters.size() &&
                   isLetterCharacter(characters[j + 1])) {
          // The mark and the letter after it are taken together, which keeps "l'homme" and
          // "est-ce" single tokens.
          word += c + characters[j + 1];
          j += 2;
        } else {
          // A closing apostrophe stays on the word so that wordItem can recognize an elided
          // prefix. A hyphen is left for the outer loop, which makes it a token of its own.
          if (c == "'") {
            word += c;
            ++j;
          }
          break;
        }
      }
      tokens.push_back({std::move(word), true, pendingSpace});
      pendingSpace = false;
      i = j;
    } else if (foundation::isNumber(first) || character == "_") {
      // Digits and underscores are dropped, but a pending space survives them: in "a 3 b" the b
      // still has spaceBefore.
      ++i;
    } else {
      tokens.push_back({character, false, pendingSpace});
      pendingSpace = false;
      ++i;
    }
  }
  return tokens;
}

std::optional<std::pair<int, std::string>> matchPhrase(const std::vector<Token>& tokens,
                                                       std::size_t index) {
  for (const auto& phrase : phrases()) {
    const std::size_t n = phrase.words.size();
    // Keeps the index below within the tokens near the end of the text.
    if (index + n > tokens.size()) continue;
    bool all = true;
    for (std::size_t k = 0; k < n && all; ++k) {
      const Token& token = tokens[index + k];
      all = token.isWord && foundation::lowercased(token.text) == phrase.words[k];
    }
    if (all) return std::make_pair(static_cast<int>(n), phrase.phonemes);
  }
  return std::nullopt;
}

std::string joinItems(const std::vector<Item>& items) {
  std::string out;
  bool pendingSpace = false;
  bool previousWasWord = false;
  for (const Item& item : items) {
    // The space is carried past items without phonemes, so an unknown word does not glue its
    // neighbours together.
    pendingSpace = pendingSpace || item.spaceBefore;
    if (item.phonemes.empty()) continue;
    // Two words are separated even if the text had no space between them, while punctuation gets
    // one only where the text did.
    if (!out.empty() && ((previousWasWord && item.isWord) || pendingSpace)) out += ' ';
    out += item.phonemes;
    previousWasWord = item.isWord;
    pendingSpace = false;
  }
  return out;
}

std::string phonemize(std::string_view text, const Lookup& lookup) {
  std::string normalized;
  // Accents are composed first and typographic apostrophes made plain, because the later
  // comparisons look for "'" alone.
  for (const auto& character : foundation::graphemeClusters(foundation::nfc(text))) {
    if (character == "’") {
      normalized += "'";
    } else if (character == "«") {
      normalized += "“";
    } else if (character == "»") {
      normalized += "”";
    } else {
      normalized += character;
    }
  }

  const auto tokens = tokenize(normalized);
  std::vector<Item> items;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (!token.isWord) {
      items.push_back({false, token.text, "", false, token.spaceBefore});
    } else if (auto phrase = matchPhrase(tokens, i)) {
      // The item carries the phrase's last word, since that one meets the next word: "monde" for
      // "tout le monde". Setting i to it lets the loop step past the whole phrase.
      const std::size_t last = i + static_cast<std::size_t>(phrase->first) - 1;
      items.push_back({true, phrase->second, foundation::lowercased(tokens[last].text), false,
                       token.spaceBefore});
      i = last;
    } else {
      items.push_back(wordItem(tokens, i, lookup));
    }
  }

  // Written as i + 1 < size because size - 1 would wrap around when there are no items.
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    Item& item = items[i];
    const Item& next = items[i + 1];
    // Punctuation is an item too, so a comma between two words prevents the liaison.
    if (!item.isWord || !next.isWord || next.hAspire || !startsLiaison(next.phonemes)) continue;
    const std::string nextWord = foundation::lowercased(next.word);
    if (item.word == "cent") {
      // The ending is checked so that a cent already sounded with its t does not get a second one.
      if (centLinksTo(items, i, nextWord) && !item.phonemes.ends_with('t')) item.phonemes += 't';
    } else {
      item.phonemes = liaisonForm(item.word, item.phonemes);
    }
  }
  return joinItems(items);
}

}  // namespace drovan::FrenchPhonology
