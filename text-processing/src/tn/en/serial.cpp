/*
 * Reads codes that mix digits with letters, signs, hyphens and slashes. parse first checks that
 * each character is allowed and that there is a digit, then cuts the text at hyphens and slashes.
 * read_serial_segment appends the reading of each segment to one shared string, and parse puts the
 * separators back between them.
 */
#include "tn/en/serial.h"

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::serial {
namespace {

// The word of a code symbol starting at pos (advancing pos), or nothing.
std::optional<std::string_view> symbol_word(std::string_view s, size_t& pos) {
  static constexpr std::pair<std::string_view, std::string_view> kSymbols[] = {
      {"#", "hash"},       {"$", "dollar"},   {"%", "percent"},  {"&", "and"},
      {"*", "asterisk"},   {"+", "plus"},     {"=", "equals"},   {"@", "at"},
      {"\u00A3", "pound"}, {"\u00A5", "yen"}, {"\u20A9", "won"}, {"\u20AC", "euro"}};
  // pos moves only on a match, and by the full byte length of the sign; both loops that call this
  // rely on it to step over multi-byte signs.
  for (const auto& [symbol, word] : kSymbols) {
    if (s.substr(pos).starts_with(symbol)) {
      pos += symbol.size();
      return word;
    }
  }
  return std::nullopt;
}

// On false, out may already hold part of the reading, so the caller has to discard it.
bool read_serial_segment(std::string_view seg, std::string& out) {
  // Found for the whole segment beforehand, because a digit run is read differently when letters
  // stand anywhere beside it, even after it.
  bool has_letter = false;
  for (char c : seg) has_letter = has_letter || is_ascii_letter(c);
  size_t pos = 0;
  while (pos < seg.size()) {
    std::string reading;
    char c = seg[pos];
    if (is_ascii_letter(c)) {
      size_t start = pos;
      while (pos < seg.size() && is_ascii_letter(seg[pos])) ++pos;
      reading = seg.substr(start, pos - start);
    } else if (is_ascii_digit(c)) {
      size_t start = pos;
      while (pos < seg.size() && is_ascii_digit(seg[pos])) ++pos;
      std::string_view run = seg.substr(start, pos - start);
      // True for runs such as "300", with nothing but zeros after the first digit.
      bool tail_zero = run.size() >= 3 && run.find_first_not_of('0', 1) == std::string_view::npos;
      // Without letters, up to four digits are one number unless they start with zero: "747" is a
      // number, "007" is spelled.
      if (!has_letter) {
        reading =
            run.size() <= 4 && run[0] != '0' ? number_to_words(*parse_u63(run)) : spell_digits(run);
      } else if (run[0] == '0') {
        // With letters, "B52" and "A300" keep their digits as one number, but "A320" has them
        // spelled. A leading zero means spelling, and parse_u63 guards against a run of zeros too
        // long to convert.
        reading = spell_digits(run);
      } else if (run.size() <= 2 || (tail_zero && parse_u63(run))) {
        reading = number_to_words(*parse_u63(run));
      } else {
        reading = spell_digits(run);
      }
    } else if (auto word = symbol_word(seg, pos)) {
      reading = *word;
    } else {
      return false;
    }
    // No space goes after a separator, so "A-10" becomes "A-ten".
    if (!out.empty() && out.back() != '-' && out.back() != '/') out += ' ';
    out += reading;
  }
  return true;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  bool digit = false;
  // Counts a multi-byte sign as one, unlike t.size(), which counts bytes.
  size_t chars = 0;
  for (size_t pos = 0; pos < t.size();) {
    char c = t[pos];
    ++chars;
    if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '/') {
      digit = digit || is_ascii_digit(c);
      ++pos;
    } else if (!symbol_word(t, pos)) {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  if (chars >= 2) {
    bool caps = true;
    for (size_t i = 0; i + 1 < t.size(); ++i) caps = caps && is_ascii_upper(t[i]);
    char last = t.back();
    // Capitals followed by a single 0, 1 or 2, such as "CO2", are refused here.
    if (caps && t.size() == chars && (last == '0' || last == '1' || last == '2'))
      return std::nullopt;
  }
  if (size_t slash = t.find('/'); slash != std::string_view::npos) {
    std::string_view before = t.substr(0, slash);
    std::string_view after = t.substr(slash + 1);
    if (all_digits(before) && after.size() == 1 && is_ascii_letter(after[0])) {
      auto v = parse_u63(before);
      if (!v) return std::nullopt;
      return number_to_words(*v) + " per " + ascii_upper(after);
    }
  }
  std::string out;
  size_t start = 0;
  // The index runs one past the end to flush the last segment. An empty segment adds nothing and
  // is no failure.
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == '-' || t[i] == '/') {
      if (!read_serial_segment(t.substr(start, i - start), out)) return std::nullopt;
      if (i < t.size()) out += t[i];
      start = i + 1;
    }
  }
  if (out == t) return std::nullopt;
  return out;
}

}  // namespace textproc::tn::en::serial
