/*
 * Builds a user dictionary of word pronunciations and finds its words in a list of characters.
 * load reads a file and passes it to parse, which gathers the token strings of each word; the
 * string constructor then validates them and stores the result. Keys are put into NFC both when
 * stored and when searched, and maxKeyCharCount_ is kept in step with the entries because
 * longestMatch takes its search bound from it. merged joins two lexicons into a new one and leaves
 * both unchanged.
 */
#include "TTS/Mandarin/MandarinCustomLexicon.h"

#include <algorithm>
#include <unordered_set>

#include "TTS/Mandarin/MandarinBopomofoMap.h"
#include "TTS/Shared/KokoroAneError.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

// Callers go on after this as if the checked condition held; parseToken, for one, dereferences
// syllable without another test. It must therefore not return.
[[noreturn]] void fail(const std::string& message) {
  throw KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + message);
}

// Repeats the symbols from the tables of MandarinBopomofoMap, so a symbol added there must be
// added here too, or "@" tokens using it are refused.
const std::unordered_set<std::string>& phonemeCharacters() {
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> characters = {"1", "2", "3", "4", "5", "R"};
    const char* symbols =
        "ㄅㄆㄇㄈㄉㄊㄋㄌㄍㄎㄏㄐㄑㄒㄓㄔㄕㄖㄗㄘㄙ"
        "ㄚㄛㄜㄝㄞㄟㄠㄡㄢㄣㄦㄧㄨㄩㄭ十月压ㄤㄥ言阳要阴应用又中穵外万王为文瓮我元云";
    for (const auto& c : foundation::graphemeClusters(symbols)) characters.insert(c);
    for (const auto& c : MandarinBopomofoMap::allowedPunctuation()) characters.insert(c);
    return characters;
  }();
  return set;
}

MandarinCustomLexicon::Token parseToken(const std::string& word, const std::string& text) {
  using Token = MandarinCustomLexicon::Token;
  if (text.empty()) fail("'" + word + "' has an empty token");
  // The rest is checked character by character and not as a syllable: "@ㄏㄠ3" passes, and so would
  // the same symbols in another order.
  if (text[0] == '@') {
    const std::string symbols = text.substr(1);
    if (symbols.empty()) fail("'" + word + "' has a bare '@' token");
    for (const auto& c : foundation::graphemeClusters(symbols)) {
      if (!phonemeCharacters().count(c)) {
        fail("'" + word + "' bopomofo token contains char '" + c +
             "' that is not in the v1.1-zh vocab");
      }
    }
    return Token::makeBopomofo(symbols);
  }
  auto syllable = MandarinPinyinNormalizer::parseDigitForm(text);
  if (!syllable) {
    fail("'" + word + "' has invalid pinyin token '" + text +
         "' (expected base+tone-digit, e.g. 'zi4')");
  }
  // A trial encoding whose result is dropped: a syllable without symbols fails now, with its word
  // in the message, and not later when it has to be written.
  if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false)) {
    fail("'" + word + "' token '" + text + "' parsed but MandarinBopomofoMap can't encode it");
  }
  return Token::makeSyllable(*syllable);
}

// Counts grapheme clusters, the unit longestMatch is meant to step in. In bytes, 银行 would be 6
// instead of 2.
int longestKey(const MandarinCustomLexicon::Entries& entries) {
  int longest = 0;
  for (const auto& [word, tokens] : entries) {
    longest = std::max(longest, static_cast<int>(foundation::graphemeCount(word)));
  }
  return longest;
}

bool isTrimmable(char32_t c) {
  return c == U'\t' ||
         foundation::generalCategory(c) == foundation::GeneralCategory::spaceSeparator;
}

}  // namespace

// Keys that differ only in composition collapse into one here, and the later in map order wins.
// The length is measured afterwards, on the keys as stored.
MandarinCustomLexicon::MandarinCustomLexicon(const Entries& entries) {
  for (const auto& [word, tokens] : entries) entries_[foundation::nfc(word)] = tokens;
  maxKeyCharCount_ = longestKey(entries_);
}

MandarinCustomLexicon::MandarinCustomLexicon(
    const std::map<std::string, std::vector<std::string>>& entries) {
  for (const auto& [word, texts] : entries) {
    if (word.empty()) fail("empty word");
    if (texts.empty()) fail("'" + word + "' has no tokens");
    std::vector<Token> tokens;
    // The first bad token throws, so a lexicon with only some of its words cannot result.
    for (const auto& text : texts) tokens.push_back(parseToken(word, text));
    entries_[foundation::nfc(word)] = std::move(tokens);
  }
  maxKeyCharCount_ = longestKey(entries_);
}

// Gathers raw strings first and leaves validation to the string constructor. Layout errors
// therefore surface before token errors, and the latter name the word but not the line. The line
// "银行 yin2 hang2" becomes the key 银行 with two strings.
MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
  std::map<std::string, std::vector<std::string>> collected;
  const std::u32string scalars = foundation::unicodeScalars(text);
  std::size_t position = 0;
  // number also counts blank and comment lines, so that messages give the position in the file.
  // The <= allows a last line without a line feed.
  for (int number = 1; position <= scalars.size(); ++number) {
    std::size_t stop = scalars.find(U'\n', position);
    if (stop == std::u32string::npos) stop = scalars.size();
    std::u32string_view line(scalars.data() + position, stop - position);
    position = stop + 1;
    // A carriage return before the line feed belongs to the line end.
    if (!line.empty() && line.back() == U'\r') line.remove_suffix(1);
    while (!line.empty() && isTrimmable(line.front())) line.remove_prefix(1);
    while (!line.empty() && isTrimmable(line.back())) line.remove_suffix(1);
    // "#" opens a comment only as the first character after trimming; further along it is ordinary
    // field text.
    if (line.empty() || line.front() == U'#') continue;

    std::vector<std::string> fields;
    std::u32string field;
    for (char32_t c : line) {
      if (foundation::isWhitespace(c)) {
        if (!field.empty()) fields.push_back(foundation::utf8String(field));
        field.clear();
      } else {
        field += c;
      }
    }
    if (!field.empty()) fields.push_back(foundation::utf8String(field));
    if (fields.size() < 2) {
      fail("line " + std::to_string(number) + " has no tokens: '" + foundation::utf8String(line) +
           "'");
    }
    const std::string word = fields.front();
    // Compared in NFC, since two spellings of one word would otherwise both get through and one
    // would replace the other in the constructor.
    const std::string key = foundation::nfc(word);
    if (collected.count(key)) {
      fail("duplicate word '" + word + "' on line " + std::to_string(number));
    }
    collected[key].assign(fields.begin() + 1, fields.end());
  }
  return MandarinCustomLexicon(collected);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& from) {
  const std::string bytes = foundation::FileManager::readFile(from);
  if (!foundation::isValidUtf8(bytes)) fail("file is not valid UTF-8 at " + from.string());
  return parse(bytes);
}

const MandarinCustomLexicon& MandarinCustomLexicon::empty() {
  static const MandarinCustomLexicon instance;
  return instance;
}

MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
  Entries all = entries_;
  // An entry is replaced whole; the token lists are not joined. Building the result through the
  // constructor recomputes the longest key length.
  for (const auto& [word, tokens] : other.entries_) all[word] = tokens;
  return MandarinCustomLexicon(all);
}

std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(
    const std::vector<std::string>& characters, std::size_t start) const {
  // The test on start also keeps the unsigned subtraction below from wrapping.
  if (entries_.empty() || start >= characters.size()) return std::nullopt;
  const std::size_t longest =
      std::min(characters.size() - start, static_cast<std::size_t>(maxKeyCharCount_));
  // Longest first, so a three-character word beats a two-character word it begins with. The length
  // returned counts elements of characters, which tells the caller how far to move on.
  for (std::size_t length = longest; length >= 1; --length) {
    std::string key;
    for (std::size_t i = start; i < start + length; ++i) key += characters[i];
    auto found = entries_.find(foundation::nfc(key));
    if (found != entries_.end()) return Match{static_cast<int>(length), found->second};
  }
  return std::nullopt;
}

}  // namespace drovan
