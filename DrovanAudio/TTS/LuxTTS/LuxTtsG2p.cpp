/*
 * Loads the lexicon and the auxiliary tables and reads single words from them, with rules for
 * words the lexicon lacks. load() works in a fixed order: the lexicon is decompressed, checked as
 * UTF-8 and parsed, then the JSON is validated before its members are copied, because the copying
 * relies on their types. Afterwards lookupRow() is the common way into the rows;
 * fallbackPhonemes() uses it on stems and on case-split parts, and calls itself for parts that
 * still have no row. The const methods only read the tables.
 */
#include "TTS/LuxTTS/LuxTtsG2p.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsG2pResources.h"
#include "TTS/LuxTTS/LuxTtsG2pSymbols.h"
#include "foundation/Compression.h"
#include "foundation/CompressionError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonReader.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Json = nlohmann::json;

// The pieces are views into `text`, which must outlive them. Empty pieces are kept so that a
// column keeps its index: "a\t\tb" gives "a", "" and "b", and empty text gives one empty piece.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

[[noreturn]] void malformedAux() { throw LuxTtsError::tokenizerFailed("malformed G2P aux JSON"); }

bool isStringArray(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value)
    if (!item.is_string()) return false;
  return true;
}

// Checks every member the tables are built from before anything is built.
void validateAux(const Json& root) {
  if (!root.is_object()) malformedAux();
  // The const operator[] used below and in load() requires the key to exist, so presence is
  // settled here first.
  for (const char* member : {"phrases", "homographs", "flag_set", "letters"}) {
    const auto it = root.find(member);
    if (it == root.end() || !it->is_object()) malformedAux();
  }
  for (const auto& [key, phrase] : root["phrases"].items())
    if (!phrase.is_object()) malformedAux();
  for (const auto& [word, tags] : root["homographs"].items()) {
    if (!tags.is_object()) malformedAux();
    for (const auto& [tag, phonemes] : tags.items())
      if (!phonemes.is_string()) malformedAux();
  }
  for (const auto& [name, words] : root["flag_set"].items())
    if (!isStringArray(words)) malformedAux();
  for (const auto& [letter, phonemes] : root["letters"].items())
    if (!phonemes.is_string()) malformedAux();
}

// A missing member and one of another type both give none, so a mistyped phrase form loses that
// form alone instead of failing the load.
std::optional<std::string> optionalString(const Json& object, const char* member) {
  const auto it = object.find(member);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Adds to what `into` already holds, so two named sets can be merged by two calls. A missing set
// adds nothing; the items are known to be strings because validateAux() ran first.
void addSet(LuxTtsG2p::WordSet& into, const Json& sets, const char* name) {
  const auto it = sets.find(name);
  if (it == sets.end()) return;
  for (const auto& word : *it) into.insert(word.get<std::string>());
}

}  // namespace

namespace luxtts_g2p {

std::string foldingApostrophes(std::string_view word) {
  static constexpr std::string_view kRightQuote = "\u2019";
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    // The quote takes three bytes in UTF-8, so "don’t" shrinks from 7 bytes to 5. Stepping byte by
    // byte cannot match inside another character, and substr() shortens itself near the end of the
    // word.
    if (word.substr(i, kRightQuote.size()) == kRightQuote) {
      out += '\'';
      i += kRightQuote.size();
    } else {
      out += word[i++];
    }
  }
  return out;
}

}  // namespace luxtts_g2p

std::unordered_map<std::string, LuxTtsG2p::Row> LuxTtsG2p::parseLexicon(std::string_view text) {
  std::unordered_map<std::string, Row> entries;
  entries.reserve(140'000);
  for (const auto line : splitKeepingEmpty(text, '\n')) {
    if (line.empty()) continue;
    const auto fields = splitKeepingEmpty(line, '\t');
    // A line without a TAB has no `mid` column and is skipped, while "key\t" is kept with an empty
    // `mid`.
    if (fields.size() < 2) continue;
    // Trailing columns may be left out: a column past the end counts the same as an empty one.
    const auto form = [&](std::size_t column) -> std::optional<std::string> {
      if (column >= fields.size() || fields[column].empty()) return std::nullopt;
      return std::string(fields[column]);
    };
    Row row;
    row.mid = std::string(fields[1]);
    row.final = form(2);
    row.unstr = form(3);
    row.vowel = form(4);
    row.pause = form(5);
    row.start = form(6);
    row.rvar = form(7);
    entries.insert_or_assign(std::string(fields[0]), std::move(row));
  }
  return entries;
}

LuxTtsG2p LuxTtsG2p::load(const std::filesystem::path& lexiconURL,
                          const std::filesystem::path& auxURL) {
  // Everything is built in this local value, so an exception from any step leaves the caller with
  // no half-filled tables.
  LuxTtsG2p g2p{Empty{}};
  const std::string compressed = foundation::FileManager::readFile(lexiconURL);
  std::string text;
  // Only decompression errors are translated here; errors from reading the file pass through as
  // they are.
  try {
    text = foundation::decompress(compressed, foundation::CompressionFormat::rawDeflate);
  } catch (const foundation::CompressionError& error) {
    throw LuxTtsError::tokenizerFailed("cannot decompress lexicon: " + error.description());
  }
  if (!foundation::isValidUtf8(text)) throw LuxTtsError::tokenizerFailed("lexicon is not UTF-8");
  g2p.entries_ = parseLexicon(text);

  const Json root = foundation::JsonReader().read(foundation::FileManager::readFile(auxURL));
  validateAux(root);

  const Json& sets = root["flag_set"];
  addSet(g2p.verbf_, sets, "verbf");
  addSet(g2p.verbsf_, sets, "verbsf");
  addSet(g2p.nounf_, sets, "nounf");
  addSet(g2p.pastf_, sets, "pastf");
  addSet(g2p.verbextend_, sets, "verbextend");
  // Both sets feed pauseWords_, so phonemizeChunk() treats their words alike; allcapsWords_ is
  // merged from two sets in the same way.
  addSet(g2p.pauseWords_, sets, "pause");
  addSet(g2p.pauseWords_, sets, "brk");
  addSet(g2p.allcapsWords_, sets, "allcaps");
  addSet(g2p.allcapsWords_, sets, "abbrev");

  std::size_t longest = 0;
  for (const auto& [key, value] : root["phrases"].items()) {
    PhraseEntry entry;
    entry.mid = optionalString(value, "mid");
    entry.midcap = optionalString(value, "midcap");
    entry.final = optionalString(value, "final");
    entry.vowel = optionalString(value, "vowel");
    entry.start = optionalString(value, "start");
    entry.startcap = optionalString(value, "startcap");
    entry.rvar = optionalString(value, "r");
    if (const auto flags = value.find("flags"); flags != value.end() && flags->is_array()) {
      for (const auto& flag : *flags)
        if (flag.is_string() && flag.get<std::string>() == "$atend") entry.atEndOnly = true;
    }
    // Counts words rather than separators, so a doubled space in a key does not raise the length.
    std::size_t words = 0;
    for (const auto piece : splitKeepingEmpty(key, ' '))
      if (!piece.empty()) ++words;
    longest = std::max(longest, words);
    g2p.phrases_.insert_or_assign(key, std::move(entry));
  }
  // Bounds how many words phonemizeChunk() tries to join into a phrase key. It stays at least 1
  // even when there are no phrases.
  g2p.maxPhraseLength_ = std::max<std::size_t>(longest, 1);

  for (const auto& [word, tags] : root["homographs"].items()) {
    auto& forms = g2p.homographs_[word];
    for (const auto& [tag, phonemes] : tags.items()) forms[tag] = phonemes.get<std::string>();
  }
  for (const auto& [letter, phonemes] : root["letters"].items())
    g2p.letters_[letter] = phonemes.get<std::string>();
  return g2p;
}

std::optional<LuxTtsG2p::Row> LuxTtsG2p::lookupRow(std::string_view word) const {
  const std::string key = luxtts_g2p::foldingApostrophes(word);
  // The spelling as written goes first so that a capitalized key can have its own row, distinct
  // from the lower-case one. Rows are keyed by the lexicon's own spelling, which parseLexicon()
  // does not fold, so keys need the plain "'".
  if (const auto it = entries_.find(key); it != entries_.end()) return it->second;
  if (const auto it = entries_.find(foundation::lowercased(key)); it != entries_.end())
    return it->second;
  return std::nullopt;
}

namespace {

// "s" and "ʃ" stand in both lists, so appendPluralSuffix() must test the sibilants first;
// otherwise "bʌs" would get "s" instead of "ɪz".
constexpr std::u32string_view kSibilants = U"szʃʒ";
constexpr std::u32string_view kVoiceless = U"ptkfθsʃ";
constexpr char32_t kPrimary = U'ˈ';
constexpr char32_t kSecondary = U'ˌ';

using luxtts_g2p::isUpper;

bool isLowerOrApostrophe(char32_t c) {
  return c == U'\'' ||
         foundation::generalCategory(c) == foundation::GeneralCategory::lowercaseLetter;
}

}  // namespace

std::string LuxTtsG2p::restress(std::string_view phonemes, std::string_view mark) {
  std::u32string scalars;
  for (char32_t c : foundation::unicodeScalars(phonemes))
    if (c != kPrimary && c != kSecondary) scalars += c;
  const auto vowel = std::find_if(scalars.begin(), scalars.end(), luxtts_g2p::isVowel);
  // Without a vowel the split point is 0, which also covers empty input: the result is then the
  // bare mark.
  const auto at = vowel == scalars.end() ? 0 : static_cast<std::size_t>(vowel - scalars.begin());
  return foundation::utf8String(scalars.substr(0, at)) + std::string(mark) +
         foundation::utf8String(scalars.substr(at));
}

std::optional<std::string> LuxTtsG2p::firstPhoneme(std::string_view phonemes) {
  for (char32_t c : foundation::unicodeScalars(phonemes))
    if (c != kPrimary && c != kSecondary) return foundation::utf8String(std::u32string(1, c));
  return std::nullopt;
}

std::string LuxTtsG2p::appendPluralSuffix(std::string_view phonemes) {
  const auto scalars = foundation::unicodeScalars(phonemes);
  if (scalars.empty()) return std::string(phonemes);
  // Only the final scalar decides: "kæt" gives "kæts", "dɒɡ" gives "dɒɡz", and "tʃ" counts as a
  // sibilant through its "ʃ".
  const char32_t last = scalars.back();
  if (kSibilants.find(last) != std::u32string_view::npos) return std::string(phonemes) + "ɪz";
  if (kVoiceless.find(last) != std::u32string_view::npos) return std::string(phonemes) + "s";
  return std::string(phonemes) + "z";
}

std::vector<std::string> LuxTtsG2p::splitCamelCase(std::string_view word) {
  const std::u32string s = foundation::unicodeScalars(word);
  std::vector<std::u32string> parts;
  std::size_t i = 0;
  const auto collectLower = [&](std::u32string& part) {
    while (i < s.size() && isLowerOrApostrophe(s[i])) part += s[i++];
  };
  while (i < s.size()) {
    if (isUpper(s[i])) {
      std::size_t end = i;
      while (end < s.size() && isUpper(s[end])) ++end;
      // A capital run that no lower-case letter follows stays whole: in "ABC1" it gives "ABC", and
      // "1" is handled on the next turn.
      if (end == s.size() || !isLowerOrApostrophe(s[end])) {
        parts.push_back(s.substr(i, end - i));
        i = end;
        continue;
      }
      // The last capital of the run belongs to the lower-case letters after it. In "HTMLParser"
      // the run is "HTMLP", so "HTML" is pushed here and "P" goes on to collect "arser".
      if (end - i > 1) parts.push_back(s.substr(i, end - i - 1));
      std::u32string part(1, s[end - 1]);
      i = end;
      collectLower(part);
      parts.push_back(std::move(part));
    } else {
      // Takes one scalar whatever it is, so the loop always advances. Lower-case letters after it
      // join the part, which keeps "1st" in one piece.
      std::u32string part(1, s[i++]);
      collectLower(part);
      parts.push_back(std::move(part));
    }
  }
  std::vector<std::string> out;
  for (const auto& part : parts)
    if (!part.empty()) out.push_back(foundation::utf8String(part));
  return out;
}

std::string LuxTtsG2p::spellLetters(std::string_view word) const {
  std::u32string letters;
  // Digits, apostrophes and other non-letters are dropped, so a word without letters spells as "".
  for (char32_t c : foundation::unicodeScalars(foundation::lowercased(word)))
    if (foundation::isLetter(c)) letters += c;
  std::string out;
  for (std::size_t k = 0; k < letters.size(); ++k) {
    const auto it = letters_.find(foundation::utf8String(letters.substr(k, 1)));
    const std::string phonemes = it == letters_.end() ? std::string() : it->second;
    out += restress(phonemes, k + 1 == letters.size() ? "ˈ" : "ˌ");
  }
  return out;
}

std::string LuxTtsG2p::fallbackPhonemes(std::string_view word) const {
  const std::string u = luxtts_g2p::foldingApostrophes(foundation::lowercased(word));
  // "dog's" and "dogs'" both reduce to "dog", and the suffix is then chosen from the stem's last
  // sound. A stem without a row falls through to the rules below.
  for (const std::string_view ending : {"'s", "s'"}) {
    if (u.ends_with(ending)) {
      if (const auto row = lookupRow(std::string_view(u).substr(0, u.size() - ending.size())))
        return appendPluralSuffix(row->mid);
    }
  }
  if (u.ends_with('s')) {
    if (const auto row = lookupRow(std::string_view(u).substr(0, u.size() - 1)))
      return appendPluralSuffix(row->mid);
  }
  // Text without case also equals its upper-case form, so "42" comes here too and yields "" from
  // spellLetters().
  if (foundation::graphemeCount(word) > 1 && foundation::uppercased(word) == word &&
      word.find('\'') == std::string_view::npos)
    return spellLetters(word);
  const auto parts = splitCamelCase(word);
  // A word that does not split is spelled out, which also ends the recursion below.
  if (parts.size() < 2) return spellLetters(word);
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ' ';
    const auto scalars = foundation::unicodeScalars(part);
    // A lone letter takes its name from the letter table without consulting the lexicon, so the
    // "i" of "iPhone" is not read through a word row.
    if (scalars.size() == 1 && foundation::isLetter(scalars[0])) {
      const auto it = letters_.find(foundation::lowercased(part));
      out += restress(it == letters_.end() ? std::string() : it->second, "ˈ");
    } else if (const auto row = lookupRow(part)) {
      out += row->mid;
    } else {
      // The recursion ends because there are at least two non-empty parts here, each therefore
      // shorter than `word`.
      out += fallbackPhonemes(part);
    }
  }
  return out;
}

LuxTtsG2p::LuxTtsG2p() : LuxTtsG2p(Empty{}) {
  const auto bundle = LuxTtsG2pResources::bundle();
  const auto lexicon =
      bundle.url(LuxTtsG2pResources::lexiconName, LuxTtsG2pResources::lexiconExtension);
  const auto aux = bundle.url(LuxTtsG2pResources::auxName, LuxTtsG2pResources::auxExtension);
  // Both locations are checked before either file is read.
  if (!lexicon || !aux) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
  *this = load(*lexicon, *aux);
}

}  // namespace drovan
