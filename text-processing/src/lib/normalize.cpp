/*
 * Converts text between spoken and written form by offering it to an ordered list of parsers,
 * where the first accepted answer wins. The expression functions offer the trimmed text whole and
 * return it unchanged when no parser answers. The sentence functions split the text into tokens,
 * try the longest run of tokens at each position first, and copy a token through when no run
 * starting there is converted. Moving a parser in its list therefore changes how text that several
 * parsers accept is read.
 */
#include "lib/normalize.h"

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "custom_rules.h"
#include "itn/en/cardinal.h"
#include "itn/en/date.h"
#include "itn/en/decimal.h"
#include "itn/en/electronic.h"
#include "itn/en/fraction.h"
#include "itn/en/measure.h"
#include "itn/en/money.h"
#include "itn/en/ordinal.h"
#include "itn/en/punctuation.h"
#include "itn/en/telephone.h"
#include "itn/en/time.h"
#include "itn/en/whitelist.h"
#include "itn/en/word.h"
#include "tn/en/address.h"
#include "tn/en/cardinal.h"
#include "tn/en/date.h"
#include "tn/en/decimal.h"
#include "tn/en/electronic.h"
#include "tn/en/fraction.h"
#include "tn/en/math.h"
#include "tn/en/measure.h"
#include "tn/en/money.h"
#include "tn/en/ordinal.h"
#include "tn/en/range.h"
#include "tn/en/roman.h"
#include "tn/en/serial.h"
#include "tn/en/telephone.h"
#include "tn/en/time.h"
#include "tn/en/whitelist.h"
#include "tn/en/word.h"

namespace textproc {
namespace {

using Parser = std::optional<std::string> (*)(std::string_view);

// These marks are cut off only at the ends of a chunk, so the inner ones in "3.14", "1,000" and
// "10:30" stay inside their token.
bool is_edge_punctuation(char32_t c) {
  switch (c) {
    case U'!':
    case U'"':
    case U'(':
    case U')':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case U'[':
    case U']':
    case U'`':
    case U'{':
    case U'}':
      return true;
    default:
      return false;
  }
}

// These split a chunk wherever they stand inside it: "don't" becomes "don", "'" and "t". The
// sentence loop joins such pieces without a space when it builds a span, so a parser can still see
// "don't" whole.
bool is_split_character(char32_t c) {
  switch (c) {
    case U'!':
    case U'\'':
    case U'(':
    case U')':
    case U'?':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case 0x00A7:
    case 0x2013:
      return true;
    default:
      return false;
  }
}

bool is_lone_second(std::string_view span) { return ascii_lower(trim(span)) == "second"; }

std::optional<std::string> itn_span(std::string_view span, size_t words, bool aviation,
                                    bool guard_second) {
  static constexpr Parser kHead[] = {custom_rules::parse, itn::en::whitelist::parse,
                                     itn::en::punctuation::parse, itn::en::money::parse,
                                     itn::en::measure::parse};
  for (auto p : kHead)
    if (auto r = p(span)) return r;
  // In aviation mode the aviation cardinal goes ahead of dates and times, and the plain cardinal
  // at the end is skipped.
  if (aviation) {
    if (auto r = itn::en::cardinal::parse_with(span, itn::en::cardinal::words_to_number_aviation))
      return r;
  }
  static constexpr Parser kMiddle[] = {itn::en::date::parse, itn::en::time::parse,
                                       itn::en::electronic::parse, itn::en::decimal::parse,
                                       itn::en::fraction::parse};
  for (auto p : kMiddle)
    if (auto r = p(span)) return r;
  // Only the single word "second" is held back from the ordinal parser; "twenty second" still
  // reaches it.
  if (!(guard_second && words == 1 && is_lone_second(span))) {
    if (auto r = itn::en::ordinal::parse(span)) return r;
  }
  if (!aviation && words <= 4)
    return itn::en::cardinal::parse_with(span, itn::en::cardinal::words_to_number);
  return std::nullopt;
}

std::optional<std::string> tn_span(std::string_view span) {
  if (span.empty()) return std::nullopt;
  // A comma or other mark at the end belongs to the sentence, never to a number ("2000," is not
  // two thousand with the comma gone): the span without it is read instead.
  if (span.size() > 1 && std::string_view(",;:!?").find(span.back()) != std::string_view::npos)
    return std::nullopt;
  // Unlike the list in tn_normalize, this one also holds the address, serial and word parsers.
  static constexpr Parser kParsers[] = {
      tn::en::whitelist::parse,  tn::en::math::parse,    tn::en::roman::parse,
      tn::en::money::parse,      tn::en::measure::parse, tn::en::address::parse,
      tn::en::date::parse,       tn::en::time::parse,    tn::en::fraction::parse,
      tn::en::electronic::parse, tn::en::range::parse,   tn::en::telephone::parse,
      tn::en::ordinal::parse,    tn::en::decimal::parse, tn::en::cardinal::parse,
      tn::en::serial::parse,     tn::en::word::parse};
  // The first parser that answers settles the span. If its answer owes nothing to a final full
  // stop, the span is refused and the loop in sentence goes on to shorter ones, where the stop is
  // left out as a token of its own.
  for (auto p : kParsers) {
    auto r = p(span);
    if (!r) continue;
    // So is a full stop after a number that changes nothing of the reading ("$5." five
    // dollars).
    if (span.size() > 1 && span.back() == '.' && is_ascii_digit(span[span.size() - 2]) &&
        p(span.substr(0, span.size() - 1)) == r)
      return std::nullopt;
    return r;
  }
  return std::nullopt;
}

// `keep(span)` marks a span that stays as written as a whole: none of its parts is classified.
template <class Classify, class Keep>
std::string sentence(std::string_view trimmed, uint32_t max_span, Classify classify, Keep keep) {
  auto tokens = pretokenize(trimmed);
  const size_t n = tokens.size();
  // The limit counts tokens, punctuation included. Zero is raised to 1, since otherwise no span
  // would be tried.
  const size_t m = std::max<uint32_t>(max_span, 1);
  std::string out;
  size_t i = 0;
  while (i < n) {
    bool taken = false;
    // With four tokens, a limit of 3 and i at 0, the spans tried are tokens 0 to 2, 0 to 1 and
    // then 0 alone. After a hit the scan resumes behind the span, so converted text is not
    // classified again.
    for (size_t e = std::min(i + m, n); e > i; --e) {
      std::string span = tokens[i].text;
      for (size_t k = i + 1; k < e; ++k) span += tokens[k].separator + tokens[k].text;
      // Longer spans have had their turn by now, so a longer reading wins over keeping this one.
      if (e > i + 1 && keep(span)) {
        for (size_t k = i; k < e; ++k) append_token(out, tokens[k].separator, tokens[k].text);
        i = e;
        taken = true;
        break;
      }
      auto r = classify(span);
      // A blank answer or one equal to the span counts as no answer, which gives shorter spans the
      // chance to convert a part.
      if (!r || trim(*r).empty() || *r == span) continue;
      append_token(out, tokens[i].separator, *r);
      i = e;
      taken = true;
      break;
    }
    if (!taken) {
      append_token(out, tokens[i].separator, tokens[i].text);
      ++i;
    }
  }
  return out;
}

}  // namespace

// Only the first token of a chunk carries the space before it; the others have an empty separator.
// "(hello, world)" gives "(", "hello" and ",", then "world" with a space, then ")". White space of
// any length between chunks thus becomes one space.
std::vector<Pretoken> pretokenize(std::string_view trimmed) {
  std::vector<Pretoken> tokens;
  bool first_chunk = true;
  for (auto chunk : split_white(trimmed)) {
    std::string separator = first_chunk ? "" : " ";
    first_chunk = false;
    auto chars = to_scalars(chunk);
    auto emit = [&](std::string text) {
      tokens.push_back({std::move(text), separator});
      separator.clear();
    };
    auto one = [](char32_t c) {
      std::string s;
      append_utf8(s, c);
      return s;
    };
    bool all_edge = std::all_of(chars.begin(), chars.end(), is_edge_punctuation);
    if (all_edge) {
      for (char32_t c : chars) emit(one(c));
      continue;
    }
    size_t lead = 0;
    while (lead < chars.size() && is_edge_punctuation(chars[lead])) ++lead;
    size_t trail = chars.size();
    while (trail > lead && is_edge_punctuation(chars[trail - 1])) --trail;
    for (size_t k = 0; k < lead; ++k) emit(one(chars[k]));
    std::string run;
    for (size_t k = lead; k < trail; ++k) {
      if (is_split_character(chars[k])) {
        if (!run.empty()) emit(std::move(run));
        run.clear();
        emit(one(chars[k]));
      } else {
        append_utf8(run, chars[k]);
      }
    }
    if (!run.empty()) emit(std::move(run));
    for (size_t k = trail; k < chars.size(); ++k) emit(one(chars[k]));
  }
  return tokens;
}

// Even without a separator, a space is put in when an ASCII letter or digit follows one of the
// closing marks below: "yes!no" comes out as "yes! no", while "don't" and "(a" stay joined.
void append_token(std::string& out, std::string_view separator, std::string_view text) {
  if (!separator.empty()) {
    out += separator;
  } else if (!out.empty() && !text.empty() &&
             (is_ascii_letter(text[0]) || is_ascii_digit(text[0]))) {
    // The last scalar of the output decides whether a space keeps the words apart.
    size_t start = out.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    char32_t last = decode_utf8(out, pos);
    if (last == U'!' || last == U')' || last == U'?' || last == U']' || last == U'}' ||
        last == 0x2013)
      out += ' ';
  }
  out += text;
}

// The text is one expression here, so cardinals have no word limit, and the word and telephone
// parsers, which itn_span does not use, take part.
std::string normalize(std::string_view text, bool guard_second) {
  std::string_view t = trim(text);
  static constexpr Parser kParsers[] = {
      custom_rules::parse,       itn::en::whitelist::parse,  itn::en::punctuation::parse,
      itn::en::word::parse,      itn::en::time::parse,       itn::en::date::parse,
      itn::en::money::parse,     itn::en::measure::parse,    itn::en::decimal::parse,
      itn::en::telephone::parse, itn::en::electronic::parse, itn::en::fraction::parse};
  for (auto p : kParsers)
    if (auto r = p(t)) return *r;
  if (!(guard_second && ascii_lower(t) == "second")) {
    if (auto r = itn::en::ordinal::parse(t)) return *r;
  }
  if (auto r = itn::en::cardinal::parse_with(t, itn::en::cardinal::words_to_number)) return *r;
  return std::string(t);
}

std::string normalize_sentence_with_options(std::string_view text, uint32_t max_span_tokens,
                                            bool aviation_numbers, bool guard_second) {
  std::string_view t = trim(text);
  if (t.empty()) return std::string();
  return sentence(
      t, max_span_tokens,
      [&](const std::string& span) {
        // Words are counted by white space, not by tokens: "one, two" is three tokens but two
        // words.
        return itn_span(span, split_white(span).size(), aviation_numbers, guard_second);
      },
      [](const std::string& span) { return itn::en::money::is_unwritable_amount(span); });
}

std::string tn_normalize(std::string_view text) {
  std::string_view t = trim(text);
  static constexpr Parser kParsers[] = {
      tn::en::whitelist::parse, tn::en::math::parse,      tn::en::roman::parse,
      tn::en::money::parse,     tn::en::measure::parse,   tn::en::date::parse,
      tn::en::time::parse,      tn::en::fraction::parse,  tn::en::electronic::parse,
      tn::en::range::parse,     tn::en::telephone::parse, tn::en::ordinal::parse,
      tn::en::decimal::parse,   tn::en::cardinal::parse};
  for (auto p : kParsers)
    if (auto r = p(t)) return *r;
  return std::string(t);
}

std::string tn_normalize_sentence_with_max_span(std::string_view text, uint32_t max_span_tokens) {
  std::string_view t = trim(text);
  if (t.empty()) return std::string();
  // Doubled backquotes become one quote mark first, because the tokenizer would split them into
  // two marks. The new string must outlive the call, since sentence works on a view of it.
  std::string quoted = replace_all(t, "``", "\"");
  return sentence(
      quoted, max_span_tokens, [](const std::string& span) { return tn_span(span); },
      [](const std::string&) { return false; });
}

}  // namespace textproc
