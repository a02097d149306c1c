#include "tn/en/cardinal.h"

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::cardinal {

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  bool negative = t.starts_with("-");
  if (negative) t.remove_prefix(1);
  bool comma = false, digit = false;
  for (char c : t) {
    if (c == ',')
      comma = true;
    else if (is_ascii_digit(c))
      digit = true;
    else
      return std::nullopt;
  }
  if (!digit) return std::nullopt;
  std::string d = strip_commas(t);
  if (!negative && !comma && d.size() >= 2 && (d[0] == '0' || d.size() >= 5))
    return spell_digits(d);
  auto v = parse_u128(d);
  // Beyond the largest scale word a quantity has no reading: it is left as written.
  if (!v || *v > kLargestWordedValue) return std::nullopt;
  return (negative ? "minus " : "") + number_to_words_and(*v);
}

}  // namespace textproc::tn::en::cardinal
