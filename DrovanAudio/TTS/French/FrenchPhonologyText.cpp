#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "TTS/French/FrenchPhonology.h"
#include "foundation/Unicode.h"

namespace drovan::FrenchPhonology {
namespace {

using Set = std::unordered_set<std::string>;
using Table = std::unordered_map<std::string, std::string>;

const Table& exceptions() {
  static const Table table{{"est", "ɛ"},   {"plus", "ply"}, {"tous", "tu"},  {"un", "œ̃"},
                           {"six", "sis"}, {"dix", "dis"},  {"fils", "fis"}, {"y", "i"},
                           {"os", "ɔs"},   {"ai", "e"},     {"es", "ɛ"},     {"as", "a"},
                           {"eu", "y"},    {"eus", "y"},    {"eut", "y"},    {"août", "ut"},
                           {"ces", "se"},  {"pays", "pɛi"}};
  return table;
}

struct Phrase {
  std::vector<std::string> words;
  std::string phonemes;
};

const std::vector<Phrase>& phrases() {
  static const std::vector<Phrase> table{{{"tout", "le", "monde"}, "tulmˈɔ̃d"},
                                         {{"parce", "que"}, "paʁskˌə"},
                                         {{"est-ce", "que"}, "ɛs kə"},
                                         {{"c'est-à-dire"}, "sɛtadˈiʁ"},
                                         {{"etc"}, "ɛtseteʁˈa"}};
  return table;
}

const Table& elidedPrefixes() {
  static const Table table{
      {"jusqu", "ʒysk"}, {"lorsqu", "lɔʁsk"}, {"puisqu", "pɥisk"}, {"quoiqu", "kwak"}, {"qu", "k"},
      {"l", "l"},        {"d", "d"},          {"j", "ʒ"},          {"m", "m"},         {"n", "n"},
      {"s", "s"},        {"t", "t"},          {"c", "s"}};
  return table;
}

const Table& invertedSubjects() {
  static const Table table{{"je", "ʒ"}, {"ce", "s"}};
  return table;
}

const Set& clitics() {
  static const Set set{"il", "ils", "on", "vous", "nous", "tu",  "le",
                       "la", "les", "en", "y",    "lui",  "leur"};
  return set;
}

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

const Set& punctuationSet() {
  static const Set set{",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
  return set;
}

bool startsLiaison(const std::string& phonemes) {
  auto first = firstNonStressScalar(phonemes);
  return first && (isVowel(*first) || *first == U'w' || *first == U'j');
}

// Words "cent" counts and links to with its t: plural nouns (cent ans, cent euros, cent hommes)
// and the adjectives that come before them (cent autres, cent anciens élèves). No other word
// takes that t: not the numbers after cent (cent un, cent onze, deux cent huit), nor a
// preposition, adverb, article, verb or name (Ils étaient cent après la guerre, cent aux
// autres, cent est), nor a noun that takes no liaison (cent yens). The lexicon holds
// pronunciations, not word classes, so the nouns are named here; before any word not named,
// cent is read as alone.
const Set& countedAfterCent() {
  static const Set set{
      // time, money and measures
      "ans", "années", "heures", "hivers", "étés", "euros", "écus", "hectares", "hectolitres",
      "hectopascals", "octets", "ampères",
      // people
      "hommes", "habitants", "enfants", "élèves", "étudiants", "employés", "ouvriers", "adultes",
      "amis", "invités", "artistes", "auteurs", "acteurs", "agents", "électeurs", "enseignants",
      "experts", "individus", "ingénieurs", "inscrits", "abonnés", "adhérents", "otages",
      "officiers", "opposants", "utilisateurs", "usagers", "internautes", "habitués",
      // things
      "exemplaires", "articles", "images", "éléments", "entrées", "objets", "œuvres", "arbres",
      "animaux", "oiseaux", "œufs", "étages", "ouvrages", "exemples", "essais", "opérations",
      "occurrences", "itérations", "erreurs", "options", "appels", "actions", "étapes", "unités",
      "instructions", "écrans", "emplois", "outils", "îles", "idées", "endroits", "espèces",
      "échantillons", "exercices", "appartements", "avions", "hôpitaux", "hôtels", "immeubles",
      "entreprises", "usines", "écoles", "églises", "enregistrements", "événements", "affaires",
      "années-lumière",
      // adjectives before the noun
      "autres", "anciens", "anciennes"};
  return set;
}

// Words that name a number spelt after them rather than count with it: l'an cent is a year,
// la page cent a page, la mesure cent a bar of music, la nationale cent a road, so a plural after
// it opens a new phrase (En l'an cent hommes et femmes vivaient…; À la page cent exemples et
// exercices se succèdent) and cent keeps no t for it. Nouns only: jusqu'à, en or sur before cent
// set a bound or a share of a count (jusqu'à cent ans, en cent ans, sur cent inscrits), and cent
// counts the noun after it there.
const Set& namesTheNumberAfterIt() {
  static const Set set{"an",         "année",        "page",      "numéro",    "kilomètre",
                       "km",         "kilométrique", "chapitre",  "article",   "section",
                       "paragraphe", "alinéa",       "annexe",    "tome",      "volume",
                       "verset",     "psaume",       "strophe",   "leçon",     "épisode",
                       "mesure",     "niveau",       "figure",    "exercice",  "ligne",
                       "salle",      "version",      "itération", "nationale", "départementale"};
  return set;
}

// The same nouns in the plural, which name the numbers of a range (aux pages dix à cent).
const Set& namesTheNumbersAfterIt() {
  static const Set set{"pages",       "numéros", "chapitres", "articles", "sections",
                       "paragraphes", "tomes",   "volumes",   "versets",  "mesures",
                       "niveaux",     "figures", "exercices", "lignes",   "kilomètres"};
  return set;
}

const Set& nameEndingAdjectives() {
  static const Set set{"kilométrique", "nationale", "départementale"};
  return set;
}

// Abbreviations of such nouns, written before a full stop (p. cent, art. cent, chap. cent).
const Set& abbreviatedNamingNoun() {
  static const Set set{"p", "art", "chap", "vol", "fig"};
  return set;
}

// What may stand before such a noun when the number after it is its name: a definite article
// (la page cent, le numéro cent, l'article cent, l'an cent), the article joined to à or de (au
// kilomètre cent, du chapitre cent), "voir" (voir page cent), another such noun (la page numéro
// cent), or nothing. After another word (cette page, chaque chapitre, un an, par an) the noun is
// whole and a number after it counts: Sur cette page cent exemples sont donnés; after en or à it
// is a set phrase (en annexe, en volume, à niveau) but for "en page cent".
const Set& openNamingNoun() {
  static const Set set{"le", "la", "du", "au", "voir"};
  return set;
}

// Number words that may come between such a noun and cent (l'an mille cent, la page deux cent).
const Set& numberWords() {
  static const Set set{
      "un",       "une",     "deux",    "trois",  "quatre",   "cinq",      "six",      "sept",
      "huit",     "neuf",    "dix",     "onze",   "douze",    "treize",    "quatorze", "quinze",
      "seize",    "vingt",   "vingts",  "trente", "quarante", "cinquante", "soixante", "septante",
      "huitante", "octante", "nonante", "cent",   "cents",    "mille",     "mil"};
  return set;
}

// A number word, or several joined by hyphens (quatre-vingt-dix, vingt-et-un).
bool isNumberWord(const std::string& word) {
  if (word.empty() || word == "et") return false;
  std::size_t start = 0;
  while (start <= word.size()) {
    const std::size_t end = std::min(word.find('-', start), word.size());
    const std::string piece = word.substr(start, end - start);
    if (piece != "et" && !numberWords().count(piece)) return false;
    start = end + 1;
  }
  return true;
}

// The start of the number words that end just before `end` (mille cent, vingt et un).
std::size_t numberStart(const std::vector<Item>& items, std::size_t end) {
  std::size_t at = end;
  while (at > 0 && items[at - 1].isWord) {
    const std::string& word = items[at - 1].word;
    const bool inNumber = isNumberWord(word) || (word == "et" && at >= 2 && items[at - 2].isWord &&
                                                 isNumberWord(items[at - 2].word));
    if (!inNumber) break;
    --at;
  }
  return at;
}

// Whether the noun at `noun` stands where the number after it names: after an elided or other
// definite article, another naming noun, "voir", at the start or after punctuation, and for
// "page" also after "en".
bool opensName(const std::vector<Item>& items, const std::vector<std::string>& written,
               std::size_t noun) {
  if (written[noun].starts_with("l'")) return true;
  if (items[noun].word == "an" || items[noun].word == "année") return false;  // un an, par an
  // Adjectives that end a name (le point kilométrique cent, la route nationale cent).
  if (nameEndingAdjectives().count(items[noun].word)) return true;
  if (noun == 0 || !items[noun - 1].isWord) return true;
  const std::string& before = items[noun - 1].word;
  return openNamingNoun().count(before) || namesTheNumberAfterIt().count(before) ||
         (before == "en" && items[noun].word == "page");
}

// Whether the cent of `items[cent]` is a number named by the noun before it (l'an cent, la
// page deux cent, p. cent), skipping the number words between them and the start of a range
// opened by de or a plural (de la page dix à cent, aux pages dix à cent, du numéro un jusqu'à
// cent); `written` holds each item's lower-case text as written (l'an), which tells an elided
// article. The second cent of "cent pour cent" is an adverb, never a count either.
bool centNamesANumber(const std::vector<Item>& items, const std::vector<std::string>& written,
                      std::size_t cent) {
  if (cent >= 2 && items[cent - 1].isWord && items[cent - 1].word == "pour" &&
      items[cent - 2].isWord && items[cent - 2].word == "cent") {
    return true;
  }
  std::size_t at = numberStart(items, cent);
  bool range = false;
  if (at >= 2 && items[at - 1].isWord && items[at - 1].word == "à") {
    const std::size_t from = numberStart(items, at - 1);
    if (from < at - 1) {
      at = from;
      range = true;
    }
  }
  if (at >= 2 && !items[at - 1].isWord && written[at - 1] == "." && items[at - 2].isWord &&
      abbreviatedNamingNoun().count(items[at - 2].word)) {
    return true;
  }
  if (at == 0 || !items[at - 1].isWord) return false;
  const std::size_t noun = at - 1;
  if (range && namesTheNumbersAfterIt().count(items[noun].word)) return true;
  if (!namesTheNumberAfterIt().count(items[noun].word)) return false;
  if (!range) return opensName(items, written, noun);
  // A range needs its "de": de la page dix à cent, du chapitre un à cent (le tome un à cent
  // euros is a price).
  if (items[noun].word == "an" || items[noun].word == "année") return false;
  if (noun == 0 || !items[noun - 1].isWord) return false;
  const std::string& before = items[noun - 1].word;
  if (before == "du") return true;
  if (written[noun].starts_with("l'")) return before == "de";
  return before == "la" && noun >= 2 && items[noun - 2].isWord && items[noun - 2].word == "de";
}

std::vector<std::string> splitAt(const std::string& text, std::string_view separators) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

bool isLetterCharacter(const std::string& character) {
  const auto scalars = foundation::unicodeScalars(character);
  return !scalars.empty() && foundation::isLetter(scalars.front());
}

std::pair<std::string, bool> compoundPhonemes(const std::string& rest, const Lookup& lookup) {
  const auto parts = splitAt(rest, "-");
  std::vector<std::pair<std::string, bool>> spoken;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (i == 0) {
      spoken.push_back(phonemizeWord(
          part, functionWords().count(part) ? Stress::none : Stress::primary, lookup));
    } else if (part == "t") {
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
    const bool linked =
        i + 1 < spoken.size() && !spoken[i + 1].second && startsLiaison(spoken[i + 1].first);
    out += linked ? liaisonForm(parts[i], spoken[i].first) : spoken[i].first;
  }
  return {out, spoken.empty() ? false : spoken.front().second};
}

Item wordItem(const std::vector<Token>& tokens, std::size_t index, const Lookup& lookup) {
  const Token& token = tokens[index];
  std::string lw = foundation::lowercased(token.text);
  const bool endedWithApostrophe = lw.ends_with("'");
  while (lw.ends_with("'")) lw.pop_back();
  if (isAcronym(token.text)) return {true, spellAcronym(lw), lw, false, token.spaceBefore};

  std::string prefix;
  std::string rest = lw;
  if (endedWithApostrophe && elidedPrefixes().count(lw)) {
    prefix = elidedPrefixes().at(lw);
    rest.clear();
  } else if (auto cut = lw.find('\''); cut != std::string::npos && !lookup(lw)) {
    auto head = elidedPrefixes().find(lw.substr(0, cut));
    if (head != elidedPrefixes().end()) {
      prefix = head->second;
      rest = lw.substr(cut + 1);
    }
  }

  std::string core = rest;
  if (auto cut = rest.find('\''); cut != std::string::npos) {
    if (elidedPrefixes().count(rest.substr(0, cut))) core = rest.substr(cut + 1);
  }

  Stress stress = functionWords().count(core)       ? Stress::none
                  : semiStressedWords().count(core) ? Stress::secondary
                                                    : Stress::primary;
  const std::string next = index + 1 < tokens.size() ? tokens[index + 1].text : ".";
  if (punctuationSet().count(next)) stress = Stress::primary;

  std::pair<std::string, bool> spoken{"", false};
  if (rest.find('-') != std::string::npos && stress == Stress::primary) {
    spoken = compoundPhonemes(rest, lookup);
  } else if (!rest.empty()) {
    spoken = phonemizeWord(rest, stress, lookup);
  }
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
  const bool hAspire =
      lexicon.hAspireWords.count(foundation::nfc(foundation::lowercased(word))) > 0;
  return LookupAnswer::lexicon(std::move(*found), hAspire);
}

std::pair<std::string, bool> phonemizeWord(const std::string& word, Stress stress,
                                           const Lookup& lookup) {
  auto answer = lookup(word);
  if (!answer) {
    if (word.find_first_of("-'") == std::string::npos) return {"", false};
    std::string joined;
    for (const auto& piece : splitAt(word, "-'")) {
      joined += phonemizeWord(piece, Stress::none, lookup).first;
    }
    return {applyStress(joined, stress), false};
  }
  if (answer->source == LookupAnswer::Source::raw) {
    const bool hAspire = answer->phonemes.starts_with("ʼ");
    return {applyStress(adjustPhonemes(answer->phonemes, word), stress), hAspire};
  }
  if (stress == Stress::primary && answer->phonemes.find("ˈ") != std::string::npos) {
    return {answer->phonemes, answer->hAspire};
  }
  return {applyStress(stripStressMarks(answer->phonemes), stress), answer->hAspire};
}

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
          word += c + characters[j + 1];
          j += 2;
        } else {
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
    pendingSpace = pendingSpace || item.spaceBefore;
    if (item.phonemes.empty()) continue;
    if (!out.empty() && ((previousWasWord && item.isWord) || pendingSpace)) out += ' ';
    out += item.phonemes;
    previousWasWord = item.isWord;
    pendingSpace = false;
  }
  return out;
}

std::string phonemize(std::string_view text, const Lookup& lookup) {
  std::string normalized;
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
  std::vector<std::string> written;  // each item's lower-case text as written
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    written.push_back(foundation::lowercased(token.text));
    if (!token.isWord) {
      items.push_back({false, token.text, "", false, token.spaceBefore});
    } else if (auto phrase = matchPhrase(tokens, i)) {
      const std::size_t last = i + static_cast<std::size_t>(phrase->first) - 1;
      items.push_back({true, phrase->second, foundation::lowercased(tokens[last].text), false,
                       token.spaceBefore});
      i = last;
    } else {
      items.push_back(wordItem(tokens, i, lookup));
    }
  }

  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    Item& item = items[i];
    const Item& next = items[i + 1];
    if (!item.isWord || !next.isWord || next.hAspire || !startsLiaison(next.phonemes)) continue;
    const std::string nextWord = foundation::lowercased(next.word);
    // "et" is not linked to (les oiseaux et les chats), but for the t heard in vingt et un.
    if (nextWord == "et" && item.word != "vingt") continue;
    if (item.word == "cent") {
      if (countedAfterCent().count(nextWord) && !centNamesANumber(items, written, i) &&
          !item.phonemes.ends_with('t')) {
        item.phonemes += 't';
      }
    } else {
      item.phonemes = liaisonForm(item.word, item.phonemes);
    }
  }
  return joinItems(items);
}

}  // namespace drovan::FrenchPhonology
