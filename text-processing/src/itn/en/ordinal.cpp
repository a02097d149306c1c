/*
 * Turns spoken ordinals such as "twenty first" into digits with an English suffix. The last word
 * must be an ordinal found in one of three tables, and the words before it are read as a cardinal.
 * A scale word multiplies that cardinal, while other ordinals are added to it.
 */
#include "itn/en/ordinal.h"

#include <unordered_map>

#include "common/text.h"
#include "itn/en/cardinal.h"

namespace textproc::itn::en::ordinal {
namespace {

const std::unordered_map<std::string_view, int64_t>& units() {
  static const std::unordered_map<std::string_view, int64_t> t = {
      {"zeroth", 0},     {"first", 1},        {"second", 2},      {"third", 3},
      {"fourth", 4},     {"fifth", 5},        {"sixth", 6},       {"seventh", 7},
      {"eighth", 8},     {"ninth", 9},        {"tenth", 10},      {"eleventh", 11},
      {"twelfth", 12},   {"thirteenth", 13},  {"fourteenth", 14}, {"fifteenth", 15},
      {"sixteenth", 16}, {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19}};
  return t;
}
const std::unordered_map<std::string_view, int64_t>& tens() {
  static const std::unordered_map<std::string_view, int64_t> t = {
      {"twentieth", 20}, {"thirtieth", 30},  {"fortieth", 40},  {"fiftieth", 50},
      {"sixtieth", 60},  {"seventieth", 70}, {"eightieth", 80}, {"ninetieth", 90}};
  return t;
}
const std::unordered_map<std::string_view, int64_t>& scales() {
  static const std::unordered_map<std::string_view, int64_t> t = {
      {"hundredth", 100}, {"thousandth", 1000}, {"millionth", 1000000}, {"billionth", 1000000000}};
  return t;
}

// The last two digits are checked first because 11, 12 and 13 take "th": 112 gives "112th", while
// 22 gives "22nd".
std::string with_suffix(int64_t m) {
  int64_t r100 = m % 100;
  int64_t r10 = m % 10;
  std::string_view suffix = "th";
  if (r100 != 11 && r100 != 12 && r100 != 13) {
    if (r10 == 1) suffix = "st";
    if (r10 == 2) suffix = "nd";
    if (r10 == 3) suffix = "rd";
  }
  return std::to_string(m) + std::string(suffix);
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string lower = to_lower(text);
  auto tokens = whitespace_tokens(lower);
  if (tokens.empty()) return std::nullopt;
  std::string_view last = tokens.back();
  int64_t m;
  // Separates multiplying from adding below: "two hundredth" is 2 * 100 = 200, but "twenty first"
  // is 20 + 1 = 21.
  bool is_scale = false;
  if (auto it = units().find(last); it != units().end()) {
    m = it->second;
  } else if (auto te = tens().find(last); te != tens().end()) {
    m = te->second;
  } else if (auto s = scales().find(last); s != scales().end()) {
    m = s->second;
    is_scale = true;
  } else {
    return std::nullopt;
  }
  // A lone ordinal needs no cardinal in front, so "hundredth" alone gives "100th".
  if (tokens.size() == 1) return with_suffix(m);
  tokens.pop_back();
  auto u = cardinal::words_to_number(join_views(tokens, " "));
  if (!u) return std::nullopt;
  // Values beyond 64 bits are left as spoken rather than printed wrapped.
  auto u64 = narrow_i64(*u);
  if (!u64) return std::nullopt;
  int64_t value;
  if (is_scale) {
    if (__builtin_mul_overflow(*u64, m, &value)) return std::nullopt;
  } else {
    // The leading number must have room for the ordinal: a multiple of 10 before a value below 10,
    // otherwise a multiple of 100. "one hundred tenth" gives 110, but "twenty tenth" is refused
    // because 20 % 100 is not 0.
    int64_t d = m < 10 ? 10 : 100;
    if (*u64 % d != 0) return std::nullopt;
    if (__builtin_add_overflow(*u64, m, &value)) return std::nullopt;
  }
  return with_suffix(value);
}

}  // namespace textproc::itn::en::ordinal
