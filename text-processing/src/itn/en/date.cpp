/*
 * Turns spoken dates into written ones by trying a fixed sequence of forms, from quarters and eras
 * down to a bare year. Matching runs on a lower-cased copy, while month names are copied from the
 * typed text so that their capitals survive. A form that fails lets the next one try, except that
 * a text opening with a month and more words ends at the month-and-day step. Years go through one
 * shared reading, apart from eras and decades, which build theirs from cardinal readings or
 * tables.
 */
#include "itn/en/date.h"

#include <unordered_map>
#include <vector>

#include "common/text.h"
#include "itn/en/cardinal.h"
#include "itn/en/ordinal.h"

namespace textproc::itn::en::date {
namespace {

constexpr std::string_view kMonths[] = {"january",   "february", "march",    "april",
                                        "may",       "june",     "july",     "august",
                                        "september", "october",  "november", "december"};

bool month_name(std::string_view w) {
  std::string lw = to_lower(w);
  for (auto m : kMonths)
    if (lw == m) return true;
  return false;
}

// Keys are lower-case, and the value is the full century, ready for the remaining years to be
// added.
std::optional<int64_t> century_word(std::string_view w) {
  static const std::unordered_map<std::string_view, int64_t> t = {
      {"eleven", 1100},   {"twelve", 1200},  {"thirteen", 1300},  {"fourteen", 1400},
      {"fifteen", 1500},  {"sixteen", 1600}, {"seventeen", 1700}, {"eighteen", 1800},
      {"nineteen", 1900}, {"twenty", 2000}};
  auto it = t.find(w);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::optional<i128> read(std::string_view t) { return cardinal::words_to_number(t); }

// The index must not exceed words.size(), or the range would run backwards.
std::string rest_words(const std::vector<std::string_view>& words, size_t from) {
  return join_views(
      std::vector<std::string_view>(words.begin() + static_cast<long>(from), words.end()), " ");
}

}  // namespace

// Expects lower-case text and tries a century word before the plain number: "nineteen eighty four"
// is 1900 + 84, where the cardinal reading would sum the words to 103.
std::optional<i128> parse_year(std::string_view text) {
  auto words = split_white(text);
  if (words.empty()) return std::nullopt;
  if (text.starts_with("two thousand")) {
    // Both openings are 12 characters long. "two thousand and five" leaves "and five", which reads
    // as 5 and gives 2005.
    std::string_view rest = trim(text.substr(12));
    rest = trim(trim_start_matches(rest, "and "));
    if (rest.empty()) return 2000;
    auto v = read(rest);
    if (!v) return std::nullopt;
    return *v + 2000 < *v ? std::nullopt : std::optional<i128>(*v + 2000);
  }
  if (text.starts_with("one thousand")) {
    std::string_view rest = trim(text.substr(12));
    if (rest.empty()) return 1000;
    auto v = read(rest);
    if (!v) return std::nullopt;
    return *v + 1000 < *v ? std::nullopt : std::optional<i128>(*v + 1000);
  }
  if (words.size() >= 2) {
    if (auto c = century_word(words[0])) {
      std::string r = rest_words(words, 1);
      std::string_view rv = r;
      // The zero word fills the tens place: in "nineteen oh five" just "five" is read, and 1900 +
      // 5 gives 1905.
      if (rv.starts_with("oh ") || rv.starts_with("o ")) {
        auto v = read(rv.substr(rv.find(' ') + 1));
        i128 sum;
        if (!v || __builtin_add_overflow(*v, static_cast<i128>(*c), &sum)) return std::nullopt;
        return sum;
      }
      // The limit matters for "nineteen hundred": "hundred" reads as 100 and is refused here, so
      // the whole text is read as 1900 instead of 2000.
      if (auto v = read(rv); v && *v < 100) return *c + *v;
    }
  }
  auto v = read(text);
  // A plain number outside 100 to 9999 is no year, which is how "may five" gets past the
  // month-and-year form and ends as a day.
  if (v && *v >= 100 && *v <= 9999) return v;
  return std::nullopt;
}

std::optional<std::string> parse(std::string_view text) {
  std::string_view typed = trim(text);
  std::string lower = to_lower(typed);
  std::string_view t = lower;
  auto typed_words = split_white(typed);
  auto words = split_white(t);
  // The month as typed: the first word of the input equal to it ignoring case.
  auto month_as_typed = [&](std::string_view month) -> std::string {
    for (auto w : typed_words)
      if (to_lower(w) == month) return std::string(w);
    return std::string(month);
  };

  // 1. Quarter.
  static constexpr std::pair<std::string_view, std::string_view> kQuarters[] = {
      {"first quarter of ", "Q1"},
      {"second quarter of ", "Q2"},
      {"third quarter of ", "Q3"},
      {"fourth quarter of ", "Q4"}};
  for (const auto& [prefix, label] : kQuarters) {
    if (t.starts_with(prefix)) {
      // An unreadable year does not end the parse; the later forms still get the text.
      if (auto y = parse_year(t.substr(prefix.size())))
        return std::string(label) + " " + to_decimal(*y);
    }
  }

  // 2. Era.
  for (std::string_view suffix : {" b c", " bc", " a d", " ad"}) {
    if (!t.ends_with(suffix)) continue;
    std::string_view year_part = t.substr(0, t.size() - suffix.size());
    auto yw = split_white(year_part);
    std::optional<i128> year;
    if (yw.size() >= 2) {
      // Century-and-rest reading ("eleven sixty six" is 1166), except for a tens word followed
      // by a unit word: "forty four" is the number 44, not 4004.
      static constexpr std::string_view kTensWords[] = {"twenty", "thirty",  "forty",  "fifty",
                                                        "sixty",  "seventy", "eighty", "ninety"};
      bool tens_first = false;
      for (auto w : kTensWords) tens_first = tens_first || yw[0] == w;
      auto m = read(rest_words(yw, 1));
      bool compound = yw.size() == 2 && tens_first && m && *m >= 1 && *m <= 9;
      auto n = read(yw[0]);
      // Both parts must stay below 100 to be joined. In "two hundred" the second part is 100, so
      // the plain reading takes over and gives 200.
      if (!compound && n && *n >= 1 && *n <= 99 && m && *m >= 0 && *m <= 99) year = *n * 100 + *m;
    }
    if (!year) year = read(year_part);
    // No other suffix in the list can match the same ending, so nothing is left to try in this
    // loop.
    if (!year) break;
    // Spaced and joined spellings give one label: " b c" becomes "BC", set directly after the year
    // as in "44BC".
    std::string label = ascii_upper(replace_all(suffix, " ", ""));
    return to_decimal(*year) + label;
  }

  // 3. Decade.
  static constexpr std::pair<std::string_view, int> kDecades[] = {
      {"twenties", 20}, {"thirties", 30},  {"forties", 40},  {"fifties", 50},
      {"sixties", 60},  {"seventies", 70}, {"eighties", 80}, {"nineties", 90}};
  static const std::unordered_map<std::string_view, int> kCenturyPrefix = {
      {"ten", 10},      {"eleven", 11},   {"twelve", 12},  {"thirteen", 13},
      {"fourteen", 14}, {"fifteen", 15},  {"sixteen", 16}, {"seventeen", 17},
      {"eighteen", 18}, {"nineteen", 19}, {"twenty", 20},  {"twenty one", 21}};
  for (const auto& [word, d] : kDecades) {
    if (!t.ends_with(word)) continue;
    std::string_view p = trim(t.substr(0, t.size() - word.size()));
    if (p.empty()) return std::to_string(d) + "s";
    auto c = kCenturyPrefix.find(p);
    // The numbers are joined as text: "nineteen eighties" is "19", "80" and "s", so "1980s".
    if (c != kCenturyPrefix.end()) return std::to_string(c->second) + std::to_string(d) + "s";
    break;
  }

  // 4. "the <day> of <month> [year]".
  if (t.starts_with("the ")) {
    std::string_view rest = t.substr(4);
    size_t of = rest.find(" of ");
    if (of != std::string_view::npos) {
      auto ord = ordinal::parse(rest.substr(0, of));
      auto second = split_white(rest.substr(of + 4));
      if (ord && !second.empty() && month_name(second[0])) {
        // The day is written as a bare number, so just the digits of the ordinal text are kept.
        std::string day = digits_only(*ord);
        std::string month = month_as_typed(second[0]);
        if (second.size() == 1) return day + " " + month;
        if (auto y = parse_year(rest_words(second, 1)))
          return day + " " + month + " " + to_decimal(*y);
      }
    }
  }

  // 5. Month and year.
  if (words.size() >= 2 && month_name(words[0])) {
    // Has to run before the month-and-day form, which gives up for good when it fails: "may
    // nineteen eighty" would take 19 as the day and then find no year in "eighty".
    if (auto y = parse_year(rest_words(words, 1)))
      return month_as_typed(words[0]) + " " + to_decimal(*y);
  }

  // 6. Month and day.
  if (words.size() >= 2 && month_name(words[0])) {
    std::string month = month_as_typed(words[0]);
    size_t after = words.size() - 1;
    // Tries the shortest run of words first and moves to a longer one when the run is no ordinal
    // or what follows it is no year. The bound on after keeps the range inside words.
    for (size_t k = 1; k <= 3 && k <= after; ++k) {
      std::string day_words =
          join_views(std::vector<std::string_view>(words.begin() + 1,
                                                   words.begin() + 1 + static_cast<long>(k)),
                     " ");
      auto ord = ordinal::parse(day_words);
      if (!ord) continue;
      std::string day = digits_only(*ord);
      if (1 + k == words.size()) return month + " " + day;
      if (auto y = parse_year(rest_words(words, 1 + k)))
        return month + " " + day + " " + to_decimal(*y);
    }
    // A cardinal can also be the day, but just one word of it: "may five twenty twelve" takes 5,
    // then reads the rest as 2012.
    auto day = read(words[1]);
    if (day && *day >= 1 && *day <= 31) {
      if (words.size() == 2) return month + " " + to_decimal(*day);
      if (auto y = parse_year(rest_words(words, 2)))
        return month + " " + to_decimal(*day) + " " + to_decimal(*y);
    }
    return std::nullopt;
  }

  // 7. Bare year.
  auto in = [](std::string_view w, std::initializer_list<std::string_view> set) {
    for (auto s : set)
      if (w == s) return true;
    return false;
  };
  // parse_year accepts more than should count as a date on its own, such as "twenty five" as 2005,
  // so a bare text must first match one of these year shapes.
  bool bare = false;
  if (t.size() > 11 && (t.starts_with("two thousand") || t.starts_with("one thousand")))
    bare = true;
  if (words.size() == 2) {
    if (words[0] == "twenty" &&
        in(words[1], {"ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
                      "seventeen", "eighteen", "nineteen"}))
      bare = true;
    if (in(words[0], {"eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
                      "eighteen", "nineteen"}) &&
        in(words[1], {"ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen",
                      "seventeen", "eighteen", "nineteen", "twenty", "thirty", "forty", "fifty",
                      "sixty", "seventy", "eighty", "ninety"}))
      bare = true;
  }
  // With three or more words only the century word is checked, because parse_year still refuses a
  // rest it can't read. "nineteen oh five" gets in this way.
  if (words.size() >= 3 &&
      in(words[0], {"eleven", "twelve", "twenty", "thirteen", "fourteen", "fifteen", "sixteen",
                    "seventeen", "eighteen", "nineteen"}))
    bare = true;
  if (bare) {
    if (auto y = parse_year(t)) return to_decimal(*y);
  }
  return std::nullopt;
}

}  // namespace textproc::itn::en::date
