/*
 * Turns the pieces of an electronic address into spoken words. Word sets decide whether a run of
 * letters is split, capitalised or left in lower case. read_electronic_piece cuts a piece into
 * letter runs, digits and symbols and sends the letter runs to read_word; the list functions apply
 * one such operation to a whole vector. The sets hold lower-case entries, so a word must be
 * lowered before it is looked up.
 */
#include "tn/en/electronic_segments.h"

#include "common/text.h"

namespace textproc::tn::en::electronic {
namespace {
using Set = std::unordered_set<std::string_view>;

constexpr std::string_view kDigitWords[] = {"zero", "one", "two",   "three", "four",
                                            "five", "six", "seven", "eight", "nine"};

// The caller drops a character that gets nullopt here, so it leaves no trace in the reading.
std::optional<std::string_view> symbol_word(char c) {
  switch (c) {
    case '&':
      return "ampersand";
    case '+':
      return "plus";
    case '-':
      return "dash";
    case '_':
      return "underscore";
    case '~':
      return "tilde";
    default:
      return std::nullopt;
  }
}

// Splits a whole lower-case run into compound words, longest match first at each position.
std::optional<std::vector<std::string_view>> split_compound(std::string_view l) {
  // The pieces are views into l, so the caller's string must outlive them.
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (pos < l.size()) {
    // Taking the longest match keeps "program" whole; taking "pro" first would strand "gram",
    // which is not in the set. There is no backtracking, so one position without a match fails the
    // whole run.
    size_t best = 0;
    for (auto w : compound_words())
      if (w.size() > best && l.substr(pos).starts_with(w)) best = w.size();
    if (best == 0) return std::nullopt;
    pieces.push_back(l.substr(pos, best));
    pos += best;
  }
  return pieces;
}
}  // namespace

const Set& protocol_words() {
  static const Set s = {"http", "https", "www", "ftp"};
  return s;
}
const Set& generic_domains() {
  static const Set s = {"com", "org", "net", "edu", "gov", "mil", "int", "info", "biz", "io"};
  return s;
}
const Set& country_domains() {
  static const Set s = {"de", "fr", "it", "sm", "uk", "us", "ca", "au", "jp", "cn", "ru", "es",
                        "nl", "se", "no", "fi", "dk", "pl", "br", "in", "mx", "kr", "ch", "at",
                        "be", "pt", "gr", "ie", "cz", "hu", "ro", "tr", "za", "nz", "sg", "hk"};
  return s;
}
const Set& file_extensions() {
  static const Set s = {"html", "htm", "xml", "css", "json", "php", "asp", "sql"};
  return s;
}
const Set& acronym_words() {
  static const Set s = {"ravuri", "zir", "duv", "zodazev", "zuzo"};
  return s;
}
const Set& compound_words() {
  static const Set s = {"drive",     "sim",     "early", "access", "program",    "duv",
                        "developer", "zodazev", "zuzo",  "cv",     "enterprise", "services",
                        "ravuri",    "zir",     "pro",   "help"};
  return s;
}

std::string read_word(std::string_view w, bool k, bool s) {
  std::string l = ascii_lower(w);
  // Splitting needs the known-words mode and is not done for the last label. "zuzocv" becomes
  // "ZUZO cv", while a run that is a single compound word falls through to the rules below.
  if (k && !s) {
    if (auto pieces = split_compound(l); pieces && pieces->size() >= 2) {
      std::vector<std::string> words;
      for (auto p : *pieces)
        words.push_back(acronym_words().count(p) ? ascii_upper(p) : std::string(p));
      return join(words, " ");
    }
  }
  if (l == "jpg") return "jpeg";
  if (protocol_words().count(l)) return ascii_upper(l);
  if (k && acronym_words().count(l)) return ascii_upper(l);
  // A country code is capitalised as the last label or in known-words mode. Elsewhere it stays a
  // plain word, so "in" is not turned into "IN" in the middle of an ordinary host.
  if (country_domains().count(l)) return (!k && !s) ? l : ascii_upper(l);
  if (s) {
    if (generic_domains().count(l)) return l;
    // An unlisted last label is capitalised only in known-words mode: "dev" gives "DEV" there and
    // "dev" otherwise.
    return k ? ascii_upper(l) : l;
  }
  return l;
}

std::string read_electronic_piece(std::string_view seg, bool k, bool s) {
  if (seg.empty()) return std::string();
  if (all_letters(seg)) return read_word(seg, k, s);
  // A mixed piece is read run by run: "ab-12" gives "ab dash one two". Its letter runs are passed
  // with the last-label flag off, so that flag matters only for a piece made wholly of letters.
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < seg.size()) {
    char c = seg[pos];
    if (is_ascii_letter(c)) {
      size_t start = pos;
      while (pos < seg.size() && is_ascii_letter(seg[pos])) ++pos;
      parts.push_back(read_word(seg.substr(start, pos - start), k, false));
      continue;
    }
    if (is_ascii_digit(c))
      parts.emplace_back(kDigitWords[c - '0']);
    else if (auto w = symbol_word(c))
      parts.emplace_back(*w);
    // Digits and symbols advance here, including symbols without a word, which is what ends the
    // loop. Letter runs have already moved pos and skip this step.
    ++pos;
  }
  return join(parts, " ");
}

std::vector<std::string> read_pieces_split(std::string_view text, char separator) {
  std::vector<std::string> out;
  // The one-character view points at the parameter itself, with its length given because no
  // terminator follows it.
  for (auto piece : split_all(text, std::string_view(&separator, 1)))
    out.push_back(read_electronic_piece(piece, true, false));
  return out;
}

std::vector<std::string> read_pieces_marking_last(const std::vector<std::string>& pieces, bool k) {
  std::vector<std::string> out;
  // Comparing i + 1 with the size avoids subtracting from an unsigned zero when the list is empty.
  for (size_t i = 0; i < pieces.size(); ++i)
    out.push_back(read_electronic_piece(pieces[i], k, i + 1 == pieces.size()));
  return out;
}

std::vector<std::string> uppercase_acronym_pieces(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  // The lookup uses the piece as it stands, so only a lower-case piece can match and be
  // capitalised.
  for (const auto& p : pieces) out.push_back(acronym_words().count(p) ? ascii_upper(p) : p);
  return out;
}

std::vector<std::string> spell_digit_pieces(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    std::vector<std::string> words;
    // The digit test guards the table index; any other character adds an empty string instead of a
    // word.
    for (char c : p)
      words.emplace_back(is_ascii_digit(c) ? kDigitWords[c - '0'] : std::string_view());
    out.push_back(join(words, " "));
  }
  return out;
}

std::vector<std::string> lowercase_pieces(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(ascii_lower(p));
  return out;
}

}  // namespace textproc::tn::en::electronic
