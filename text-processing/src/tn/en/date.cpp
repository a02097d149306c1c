/*
 * Reads written dates aloud by trying fixed shapes in order: decades, text dates, numeric dates,
 * quarters, eras and bare years. A shape that does not fit lets the next one try, and the first
 * reading found is returned. The shapes share helpers that turn months, days and years into words,
 * and the year reader also serves house numbers in the address code. Month names come out in lower
 * case whatever the input.
 */
#include "tn/en/date.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::date {
namespace {

constexpr std::string_view kMonths[] = {"january",   "february", "march",    "april",
                                        "may",       "june",     "july",     "august",
                                        "september", "october",  "november", "december"};

std::optional<std::string_view> month_name(uint32_t m) {
  if (m < 1 || m > 12) return std::nullopt;
  return kMonths[m - 1];
}

// Only the last word of a decade takes the plural. A word outside the table, such as "zero" from
// "00s", gives no value.
std::optional<std::string> decade_plural(std::string_view w) {
  static constexpr std::pair<std::string_view, std::string_view> kPlurals[] = {
      {"ten", "tens"},          {"twenty", "twenties"},   {"thirty", "thirties"},
      {"forty", "forties"},     {"fifty", "fifties"},     {"sixty", "sixties"},
      {"seventy", "seventies"}, {"eighty", "eighties"},   {"ninety", "nineties"},
      {"hundred", "hundreds"},  {"thousand", "thousands"}};
  for (const auto& [word, plural] : kPlurals)
    if (w == word) return std::string(plural);
  return std::nullopt;
}

// "85" is read as a number, "05" digit by digit and four digits as a year; other lengths are
// refused.
std::optional<std::string> read_year_digits(std::string_view t) {
  if (!all_digits(t)) return std::nullopt;
  if (t.size() == 2) {
    if (t[0] == '0') return spell_digits(t);
    return number_to_words(*parse_u63(t));
  }
  if (t.size() == 4) return verbalize_year(*parse_u32(t));
  return std::nullopt;
}

std::optional<std::string> read_text_date(std::string_view t) {
  // Hyphens and commas count as spaces, so "5-May-2020" and "May 5, 2020" both split into three
  // words.
  std::string spaced = replace_all(replace_all(t, ",", " "), "-", " ");
  auto words = split_white(spaced);
  if (words.size() != 2 && words.size() != 3) return std::nullopt;
  std::optional<std::string> year;
  if (words.size() == 3) {
    std::string_view y = trim_end_matches(trim(words[2]), ".");
    if (y.size() != 4 || !all_digits(y)) return std::nullopt;
    year = verbalize_year(*parse_u32(y));
  }
  std::string date;
  // A leading month gives "may fifth", a leading day "the fifth of may"; parse relies on that "the
  // " to tell the two apart.
  if (auto month = month_from_text(words[0])) {
    auto day = parse_day(words[1]);
    if (!day) return std::nullopt;
    date = *month + " " + day_ordinal(*day);
  } else {
    auto day = parse_day(words[0]);
    auto m = month_from_text(words[1]);
    if (!day || !m) return std::nullopt;
    date = "the " + day_ordinal(*day) + " of " + *m;
  }
  if (!year) return date;
  // "May 5, 2020" gives "may fifth, twenty twenty"; without a comma in the input only a space
  // stands there.
  return date + (contains(t, ",") ? ", " : " ") + *year;
}

std::optional<uint32_t> unsigned_number(std::string_view s, bool allow_plus) {
  if (allow_plus && s.starts_with("+")) s.remove_prefix(1);
  return parse_u32(s);
}

}  // namespace

// Years from 1000 on are split before the last two digits: 1905 is 19 and 5, read "nineteen oh
// five". 2001 to 2009 are the exception, with 2005 as "two thousand five". When the last two
// digits are zero, 1900 gives "nineteen hundred" and 2000 "two thousand". The address code
// searches the result for the word "oh", so a change to that word reaches house numbers too.
std::string verbalize_year(uint32_t y) {
  auto words = [](uint32_t v) { return number_to_words(static_cast<int64_t>(v)); };
  if (y == 0) return "zero";
  if (y < 100) return words(y);
  if (y < 1000) {
    uint32_t c = y / 100;
    uint32_t r = y % 100;
    if (r == 0) return words(c) + " hundred";
    if (r < 10) return words(c) + " oh " + words(r);
    return words(c) + " " + words(r);
  }
  uint32_t r = y % 100;
  if (r != 0 && y >= 2000 && y <= 2099 && r < 10) return "two thousand " + words(r);
  if (r != 0) return words(y / 100) + " " + (r >= 10 ? words(r) : "oh " + words(r));
  if (y % 1000 != 0) return words(y / 100) + " hundred";
  return words(y / 1000) + " thousand";
}

// Accepts a full name, its first three letters or "sept", in upper or lower case and with a final
// dot. Exactly three letters are required for the prefix, since "ma" would fit two months.
std::optional<std::string> month_from_text(std::string_view t) {
  std::string lower = to_lower(trim_end_matches(trim(t), "."));
  for (auto m : kMonths) {
    if (lower == m || (lower.size() == 3 && m.starts_with(lower))) return std::string(m);
  }
  if (lower == "sept") return std::string("september");
  return std::nullopt;
}

// Callers in this file pass 1 to 31; the table supplies irregular forms such as "twelfth".
std::string day_ordinal(uint32_t day) {
  static constexpr std::string_view kDays[] = {
      "first",        "second",         "third",         "fourth",        "fifth",
      "sixth",        "seventh",        "eighth",        "ninth",         "tenth",
      "eleventh",     "twelfth",        "thirteenth",    "fourteenth",    "fifteenth",
      "sixteenth",    "seventeenth",    "eighteenth",    "nineteenth",    "twentieth",
      "twenty first", "twenty second",  "twenty third",  "twenty fourth", "twenty fifth",
      "twenty sixth", "twenty seventh", "twenty eighth", "twenty ninth",  "thirtieth",
      "thirty first"};
  if (day >= 1 && day <= 31) return std::string(kDays[day - 1]);
  return number_to_words(day) + "th";
}

// "5" and "5th" both give 5. The upper limit is 31 whatever the month.
std::optional<uint32_t> parse_day(std::string_view t) {
  t = trim(t);
  for (std::string_view suffix : {"st", "nd", "rd", "th"}) t = trim_end_matches(t, suffix);
  auto v = parse_u32(t);
  if (!v || *v < 1 || *v > 31) return std::nullopt;
  return v;
}

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;

  // 1. Decades.
  {
    std::string d(t);
    if (d.size() >= 2 && std::string_view(d).ends_with(" s")) d = d.substr(0, d.size() - 2) + "s";
    if (d.size() > 1 && d.back() == 's') {
      std::string_view rest = std::string_view(d).substr(0, d.size() - 1);
      if (rest.starts_with("'")) rest.remove_prefix(1);
      if (all_digits(rest)) {
        if (rest.size() == 4) {
          uint32_t v = *parse_u32(rest);
          // 1980 reads "nineteen eighty", whose last word becomes "eighties"; 1900 gives "nineteen
          // hundreds".
          if (v >= 1000 && v % 10 == 0) {
            std::string year = verbalize_year(v);
            auto words = split_white(year);
            if (auto plural = decade_plural(words.back())) {
              words.pop_back();
              std::string head = join_views(words, " ");
              return head.empty() ? *plural : head + " " + *plural;
            }
          }
        } else if (rest.size() == 2) {
          uint32_t v = *parse_u32(rest);
          if (v % 10 == 0) {
            if (auto plural = decade_plural(number_to_words(v))) return plural;
          }
        }
      }
    }
  }

  // 2. "the " prefix with a day-first date.
  if (t.starts_with("the ")) {
    // The article is cut off before reading and comes back with the day-first form. A month-first
    // reading is refused, as it would drop the "the".
    if (auto r = read_text_date(t.substr(4)); r && r->starts_with("the ")) return r;
  }

  // 3. Text dates.
  if (auto r = read_text_date(t)) return r;

  // 4. Numeric dates.
  {
    // Exactly two of one separator are needed, which is why three pieces can be read below.
    auto count = [&](char c) { return std::count(t.begin(), t.end(), c); };
    std::string_view sep;
    if (count('/') == 2)
      sep = "/";
    else if (count('-') == 2)
      sep = "-";
    else if (count('.') == 2)
      sep = ".";
    if (!sep.empty()) {
      auto pieces = split_all(t, sep);
      std::string_view a = trim(pieces[0]), b = trim(pieces[1]), c = trim(pieces[2]);
      if (auto month = month_from_text(a)) {
        auto day = parse_day(b);
        auto year = read_year_digits(c);
        if (day && year) return *month + " " + day_ordinal(*day) + " " + *year;
      } else if (a.size() == 4) {
        // Year first: "2020-05-06" gives "may sixth twenty twenty".
        auto m = unsigned_number(b, false);
        auto day = parse_day(c);
        if (all_digits(a) && m && *m >= 1 && *m <= 12 && day)
          return std::string(*month_name(*m)) + " " + day_ordinal(*day) + " " +
                 verbalize_year(*parse_u32(a));
      } else if (auto year = read_year_digits(c)) {
        auto av = unsigned_number(a, true);
        auto bv = unsigned_number(b, true);
        if (av && bv) {
          // Month first is the default, so 5/6/2020 starts "may sixth". A first number from 13 to
          // 31 can only be a day: 25/12/2020 gives "the twenty fifth of december twenty twenty".
          if (*av >= 13 && *av <= 31 && *bv >= 1 && *bv <= 12)
            return "the " + day_ordinal(*av) + " of " + std::string(*month_name(*bv)) + " " + *year;
          if (*av >= 1 && *av <= 12 && *bv >= 1 && *bv <= 31)
            return std::string(*month_name(*av)) + " " + day_ordinal(*bv) + " " + *year;
        }
      }
    }
  }

  // 5. Quarters.
  if (size_t q = t.find_first_of("Qq"); q != std::string_view::npos) {
    // "3Q2020" gives "the third quarter of twenty twenty". The quarter must stand before the
    // letter, so "Q3 2020" is not matched.
    auto quarter = parse_u32(trim(t.substr(0, q)));
    std::string_view y = trim(t.substr(q + 1));
    if (quarter && *quarter >= 1 && *quarter <= 4 && all_digits(y) &&
        (y.size() == 2 || y.size() == 4))
      return "the " + day_ordinal(*quarter) + " quarter of " + verbalize_year(*parse_u32(y));
  }

  // 6. Eras.
  if (size_t space = t.rfind(' '); space != std::string_view::npos) {
    // Dots are dropped and letters raised, so "500 b.c." gives "five hundred BC".
    std::string era = replace_all(ascii_upper(trim(t.substr(space + 1))), ".", "");
    std::string_view number = trim(t.substr(0, space));
    if ((era == "AD" || era == "BC") && all_digits(number)) {
      if (auto v = parse_u32(number)) return verbalize_year(*v) + " " + era;
    }
  }

  // 7. Bare years.
  if (t.size() == 4 && all_digits(t)) {
    uint32_t v = *parse_u32(t);
    // Full hundreds such as 1500 and values from 2100 on get no reading here and are left to the
    // parsers the caller tries next.
    if (v >= 1000 && v <= 2099 && v % 100 != 0) return verbalize_year(v);
  }
  return std::nullopt;
}

}  // namespace textproc::tn::en::date
