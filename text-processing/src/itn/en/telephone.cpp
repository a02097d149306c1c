/*
 * Turns spoken digit strings into written phone numbers, dotted addresses, social security numbers
 * and letter-and-number codes. The parser lower-cases the text and tries these shapes from the
 * most specific to the general phone form, which comes last because its digit reader skips words
 * that it cannot read. The dotted and "ssn" shapes are final: once their marker is seen, a failed
 * reading ends the parse. The digit reader is shared, with flags that change how it treats
 * "triple" and word pairs.
 */
#include "itn/en/telephone.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "itn/en/cardinal.h"

namespace textproc::itn::en::telephone {
namespace {

const std::unordered_map<std::string_view, int>& teens() {
  static const std::unordered_map<std::string_view, int> t = {
      {"ten", 10},     {"eleven", 11},  {"twelve", 12},    {"thirteen", 13}, {"fourteen", 14},
      {"fifteen", 15}, {"sixteen", 16}, {"seventeen", 17}, {"eighteen", 18}, {"nineteen", 19}};
  return t;
}
const std::unordered_map<std::string_view, int>& tens() {
  static const std::unordered_map<std::string_view, int> t = {
      {"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
      {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90}};
  return t;
}
// Evidence that a text may be a phone number: the parser needs at least one such word before it
// formats digits.
bool is_phone_word(std::string_view w) {
  static const std::unordered_set<std::string_view> extra = {
      "zero",  "one",   "two",  "three", "four", "five",   "six",
      "seven", "eight", "nine", "oh",    "o",    "double", "triple"};
  return extra.count(w) || teens().count(w) || tens().count(w);
}
bool is_scale_word(std::string_view w) {
  static const std::unordered_set<std::string_view> scales = {
      "hundred",     "thousand",    "million",    "billion", "trillion",
      "quadrillion", "quintillion", "sextillion", "lakh",    "crore"};
  return scales.count(w) > 0;
}
bool is_acronym_group(std::string_view g) {
  static const std::unordered_set<std::string_view> groups = {"cpu", "gpu", "usb", "hdmi",
                                                              "duv", "gtx", "amd", "rx"};
  return groups.count(g) > 0;
}

std::optional<i128> read(std::string_view t) { return cardinal::words_to_number(t); }

std::string joined(std::string_view a, std::string_view b) {
  return std::string(a) + " " + std::string(b);
}

// Digit strings are written from 64-bit values; wider readings are no digits.
std::optional<std::string> value_text(std::optional<i128> v) { return i64_text(v); }

// Walks the words from left to right, appending digits and stepping over a second word when a pair
// is used. Words that do not read as numbers are skipped, so callers must decide beforehand
// whether the text is a digit string at all. The result is empty if no digit was found or a value
// is too wide.
std::optional<std::string> spoken_digits_impl(std::string_view t, bool allow_triple,
                                              bool join_first) {
  auto tokens = whitespace_tokens(t);
  std::string digits;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string_view tok = tokens[i];
    bool has_next = i + 1 < tokens.size();
    if (tok == "double" && has_next) {
      if (auto d = digit_word_value(tokens[i + 1])) {
        digits += *d;
        digits += *d;
        ++i;
        continue;
      }
      // A longer number is repeated as a whole, so "double twelve" gives "1212".
      if (auto v = value_text(read(tokens[i + 1]))) {
        digits += *v + *v;
        ++i;
        continue;
      }
    }
    if (allow_triple && tok == "triple" && has_next) {
      if (auto d = digit_word_value(tokens[i + 1])) {
        digits.append(3, *d);
        ++i;
        continue;
      }
    }
    if (auto d = digit_word_value(tok)) {
      digits += *d;
      continue;
    }
    // In this mode a pair that reads as one number is taken straight away. The default path below
    // also needs the first word to read alone and the pair to change its value.
    if (join_first && has_next) {
      if (auto both = value_text(read(joined(tok, tokens[i + 1])))) {
        digits += *both;
        ++i;
        continue;
      }
    }
    if (auto v = read(tok)) {
      if (has_next) {
        auto both = read(joined(tok, tokens[i + 1]));
        // "twenty five" reads as 20 alone and 25 as a pair, so "25" is written and both words are
        // used. If the pair has the same value as the first word, the second added nothing and is
        // left for the next pass.
        if (both && *both != *v) {
          auto text = value_text(both);
          if (!text) return std::nullopt;
          digits += *text;
          ++i;
          continue;
        }
      }
      auto text = value_text(v);
      if (!text) return std::nullopt;
      digits += *text;
    }
  }
  if (digits.empty()) return std::nullopt;
  return digits;
}

}  // namespace

std::optional<std::string> spoken_digits(std::string_view t) {
  return spoken_digits_impl(t, true, false);
}

// Reads an optional "plus" country code, then groups the remaining digits by their count. The text
// must already be lower case, since "plus " is compared as is.
std::optional<std::string> phone_format(std::string_view s) {
  std::string prefix;
  std::string_view digits_text = s;
  if (s.size() > 4 && s.starts_with("plus ")) {
    auto tokens = whitespace_tokens(s.substr(5));
    std::optional<int> code;
    size_t consumed = 0;
    // A tens word is tried with its neighbour first, so "plus forty four" yields 44 and not 40
    // with a stray 4.
    if (tokens.size() >= 2 && tens().count(tokens[0])) {
      auto v = read(joined(tokens[0], tokens[1]));
      if (v && *v >= 10 && *v <= 999) {
        code = static_cast<int>(*v);
        consumed = 2;
      }
    }
    // Otherwise up to two digit words form the code: "plus nine one" gives 9 * 10 + 1 = 91. A tens
    // word whose pair did not read stands alone.
    if (!code && !tokens.empty()) {
      if (auto d = digit_word_value(tokens[0])) {
        int c = *d - '0';
        consumed = 1;
        if (tokens.size() >= 2) {
          if (auto d2 = digit_word_value(tokens[1])) {
            c = c * 10 + (*d2 - '0');
            consumed = 2;
          }
        }
        code = c;
      } else if (auto te = tens().find(tokens[0]); te != tens().end()) {
        code = te->second;
        consumed = 1;
      }
    }
    if (code) {
      prefix = concat({"+", std::to_string(*code)});
      std::string rest =
          join_views(std::vector<std::string_view>(tokens.begin() + consumed, tokens.end()), " ");
      // With no words after the code, the digit reader gets an empty text and finds nothing, so a
      // bare country code gives no result.
      if (rest.empty()) {
        digits_text = std::string_view();
      } else {
        size_t at = s.find(rest);
        digits_text = at == std::string_view::npos ? std::string_view() : s.substr(at);
      }
    }
  }
  bool international = s.size() > 4 && s.starts_with("plus ");
  auto digits = spoken_digits(digits_text);
  if (!digits) return std::nullopt;
  const std::string& d = *digits;
  // Fewer than three digits are too few without "plus"; with it, a short number is accepted.
  if (!international && d.size() < 3) return std::nullopt;
  std::string grouped;
  size_t k = d.size();
  // Counts of 7, 10 and 11 have their own layouts, such as 3-3-4 for ten digits. Other counts from
  // 4 to 11 split after the third digit.
  if (k < 4) {
    grouped = d;
  } else if (k == 7) {
    grouped = d.substr(0, 3) + "-" + d.substr(3);
  } else if (k == 10) {
    grouped = d.substr(0, 3) + "-" + d.substr(3, 3) + "-" + d.substr(6);
  } else if (k == 11) {
    grouped = d.substr(0, 1) + " " + d.substr(1, 3) + "-" + d.substr(4, 3) + "-" + d.substr(7);
  } else if (k < 12) {
    grouped = d.substr(0, 3) + "-" + d.substr(3);
  } else {
    // Here k is at least 12, so the middle length k - 4 - 7 is at least 1. Thirteen digits are
    // grouped as 3, 4, 2 and 4.
    grouped = d.substr(0, 3) + " " + d.substr(3, 4) + " " + d.substr(7, k - 4 - 7) + " " +
              d.substr(k - 4);
  }
  return prefix.empty() ? grouped : prefix + " " + grouped;
}

std::optional<std::string> parse(std::string_view text) {
  std::string lower = to_lower(text);
  std::string_view s = trim(lower);
  // Commas and decimal points mark text that is not a digit string, so it is refused before any
  // shape is tried.
  if (contains(s, ",") || contains(s, " point ")) return std::nullopt;

  if (contains(s, " dot ")) {
    auto parts = split_all(s, " dot ");
    if (parts.size() < 2) return std::nullopt;
    std::vector<std::string> read_parts;
    for (auto part : parts) {
      // Each part is read separately and one unreadable part rejects the whole: "one nine two dot
      // one six eight" gives "192.168". "triple" is not expanded here.
      auto digits = spoken_digits_impl(part, false, true);
      if (!digits) return std::nullopt;
      read_parts.push_back(*digits);
    }
    return join(read_parts, ".");
  }

  if (size_t p = s.find("ssn"); p != std::string_view::npos) {
    std::string_view rest = trim_start(s.substr(p + 3));
    if (rest.starts_with("is ")) rest.remove_prefix(3);
    auto digits = spoken_digits(rest);
    // Exactly nine digits: extra digits would otherwise be dropped without a trace.
    if (!digits || digits->size() != 9) return std::nullopt;
    std::string number =
        digits->substr(0, 3) + "-" + digits->substr(3, 2) + "-" + digits->substr(5, 4);
    std::string label = "ssn";
    // Takes the label from the original text so that its capitals survive, while the words before
    // it come from the lower-cased copy.
    size_t typed_at = to_lower(text).find("ssn");
    if (typed_at != std::string::npos && typed_at + 3 <= text.size())
      label = std::string(text.substr(typed_at, 3));
    if (p == 0) return label + " is " + number;
    // Keep the words before the label apart from it ("my SSN is …").
    return std::string(trim(s.substr(0, p))) + " " + label + " is " + number;
  }

  // Spoken codes.
  auto typed = whitespace_tokens(text);
  // "o" does not count as a letter, so it cannot join a letter group or by itself make the text a
  // code.
  auto is_letter = [](std::string_view t) {
    return t.size() == 1 && is_ascii_letter(t[0]) && t != "o" && t != "O";
  };
  auto is_number_word = [](std::string_view lw) {
    return digit_word_value(lw).has_value() || teens().count(lw) || tens().count(lw);
  };
  bool any_letter = false;
  bool any_number = false;
  std::vector<std::string> lowered;
  for (auto t : typed) {
    lowered.push_back(to_lower(t));
    any_letter = any_letter || is_letter(t);
    any_number = any_number || is_number_word(lowered.back());
  }
  if (typed.size() >= 2 && any_letter && any_number) {
    // Output has no spaces when the text starts with a digit word and holds nothing but letters
    // and number words: "five b" gives "5b".
    bool glued = digit_word_value(lowered[0]).has_value();
    for (size_t i = 0; i < typed.size() && glued; ++i)
      glued = is_letter(typed[i]) || is_number_word(lowered[i]);
    std::string out;
    std::string group;
    bool last_was_number = false;
    // Writes the collected letters as one word, with known acronyms in capitals. A group right
    // after a number gets no spaces, and a lone "x" gets none after it, so "x eighty six" becomes
    // "x86".
    auto flush = [&]() {
      if (group.empty()) return;
      if (!glued && !last_was_number && !out.empty() && out.back() != ' ') out += ' ';
      out += is_acronym_group(group) ? ascii_upper(group) : group;
      if (!glued && !last_was_number && group != "x") out += ' ';
      group.clear();
    };
    for (size_t i = 0; i < typed.size(); ++i) {
      if (is_letter(typed[i])) {
        group += lowered[i];
        continue;
      }
      flush();
      // These views stay valid because the vector of lower-cased words no longer changes after the
      // loop that fills it.
      std::string_view w = lowered[i];
      bool has_next = i + 1 < typed.size();
      std::string_view nx = has_next ? std::string_view(lowered[i + 1]) : std::string_view();
      auto te_w = tens().find(w);
      auto te_n = has_next ? tens().find(nx) : tens().end();
      auto teen_w = teens().find(w);
      // Two tens words form a four-digit number: "forty ninety" is 40 / 10 * 1000 + 90 = 4090.
      if (has_next && te_w != tens().end() && te_n != tens().end()) {
        out += std::to_string(te_w->second / 10 * 1000 + te_n->second);
        ++i;
        // Tells the next flush that a number came just before, so that following letters attach to
        // it.
        last_was_number = true;
      } else if (has_next && teen_w != teens().end() && te_n != tens().end()) {
        // A teen before a tens word counts hundreds, so "g t x ten eighty" gives 10 * 100 + 80 =
        // 1080 and "GTX 1080".
        out += std::to_string(teen_w->second * 100 + te_n->second);
        ++i;
        last_was_number = true;
      } else if (auto both = has_next && te_w != tens().end() ? read(joined(w, nx)) : std::nullopt;
                 both && *both > te_w->second) {
        out += to_decimal(*both);
        ++i;
        last_was_number = true;
      } else if (auto d = digit_word_value(w)) {
        out += *d;
        last_was_number = true;
      } else if (auto v = read(w); v && *v >= 10 && *v <= 99) {
        out += to_decimal(*v);
        last_was_number = true;
      } else {
        if (!out.empty() && out.back() != ' ') out += ' ';
        out += std::string(typed[i]);
        last_was_number = false;
      }
    }
    // Letters at the end have no later word to flush them, so they are added here.
    if (!group.empty()) out += is_acronym_group(group) ? ascii_upper(group) : group;
    // An unchanged text is no conversion, so it goes on to the phone form.
    if (!out.empty() && out != text) return out;
  }

  auto tokens = whitespace_tokens(s);
  bool any_phone = false;
  for (auto t : tokens) {
    // A scale word means a quantity, as in "five hundred", not a string of digits.
    if (is_scale_word(t)) return std::nullopt;
    any_phone = any_phone || is_phone_word(t);
  }
  if (!any_phone) return std::nullopt;
  return phone_format(s);
}

}  // namespace textproc::itn::en::telephone
