/*
 * Reads two values joined by a plus, an "x" or a hyphen, splitting at the first joiner and handing
 * the sides to the parsers for money, time, measures, dates and cardinals. The joiners are tried
 * in that order, after a "mid-" prefix. For a hyphen the special kinds come before plain
 * cardinals, which would otherwise claim their digits.
 */
#include "tn/en/range.h"

#include "common/text.h"
#include "tn/en/cardinal.h"
#include "tn/en/date.h"
#include "tn/en/measure.h"
#include "tn/en/money.h"
#include "tn/en/time.h"

namespace textproc::tn::en::range {
namespace {

bool starts_with_currency(std::string_view s) {
  for (std::string_view sign : {"$", "\u00A3", "\u00A5", "\u20A9", "\u20AC"})
    if (s.starts_with(sign)) return true;
  return false;
}

// Digits followed by a final "s", optionally after a leading apostrophe ("1980s", "'80s").
bool is_decade_text(std::string_view s) {
  if (s.starts_with("'")) s.remove_prefix(1);
  // The size check leaves at least one digit before the "s": "'80s" loses its apostrophe and "80"
  // is tested.
  return s.size() >= 2 && s.back() == 's' && all_digits(s.substr(0, s.size() - 1));
}

std::optional<std::string> both(std::optional<std::string> a, std::optional<std::string> b,
                                std::string_view joiner) {
  if (!a || !b) return std::nullopt;
  return *a + std::string(joiner) + *b;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  // Once the prefix matches, the date parser alone decides; the hyphen is not tried again as a
  // range.
  if (t.size() > 3 && t.starts_with("mid-")) {
    if (auto d = date::parse(t.substr(4))) return "mid " + *d;
    return std::nullopt;
  }
  if (size_t plus = t.find('+'); plus != std::string_view::npos) {
    std::string_view l = trim(t.substr(0, plus)), r = trim(t.substr(plus + 1));
    if (!l.empty() && !r.empty()) return both(cardinal::parse(l), cardinal::parse(r), " plus ");
  }
  // Unlike the plus, a failed "x" reading goes on to the hyphen, because the letter may just be
  // part of a word.
  if (size_t x = t.find('x'); x != std::string_view::npos) {
    std::string_view l = trim(t.substr(0, x)), r = trim(t.substr(x + 1));
    if (!l.empty() && !r.empty()) {
      if (auto r2 = both(cardinal::parse(l), cardinal::parse(r), " x ")) return r2;
    }
  }
  size_t dash = t.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view l = trim(t.substr(0, dash)), r = trim(t.substr(dash + 1));
  if (l.empty() || r.empty()) return std::nullopt;
  // Three digits from 2 up, a hyphen and four digits is a local telephone number, not a range.
  if (l.size() == 3 && all_digits(l) && l[0] >= '2' && r.size() == 4 && all_digits(r))
    return std::nullopt;
  if (starts_with_currency(l) && starts_with_currency(r))
    return both(money::parse(l), money::parse(r), " to ");
  // A time on the left alone is not enough: if the right side is no time, the later forms still
  // get their turn.
  if (auto lt = time::parse(l)) {
    if (auto rt = time::parse(r)) return *lt + " to " + *rt;
  }
  // The unit stands on the right only, as in "5-10 kg", so the left is read as a cardinal. If that
  // fails, no later form is tried.
  if (auto m = measure::parse(r)) return both(cardinal::parse(l), m, " to ");
  if (is_decade_text(l) && is_decade_text(r)) return both(date::parse(l), date::parse(r), " to ");
  // Four digits on the left are taken as a year. The right is a year too if it has four digits,
  // otherwise a cardinal, as the 95 in "1990-95". Four digits fit parse_u32, so its result is used
  // unchecked.
  if (l.size() == 4 && all_digits(l) && all_digits(r)) {
    std::string left = date::verbalize_year(*parse_u32(l));
    std::optional<std::string> right;
    if (r.size() == 4)
      right = date::verbalize_year(*parse_u32(r));
    else
      right = cardinal::parse(r);
    return both(left, right, " to ");
  }
  // A hyphen between two numbers is spoken as "to": "10-20" ten to twenty, "3-2" three to two.
  return both(cardinal::parse(l), cardinal::parse(r), " to ");
}

}  // namespace textproc::tn::en::range
