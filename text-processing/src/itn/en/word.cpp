/*
 * Joins single letters and a closing number word into one code, and otherwise reads a number that
 * has a punctuation mark attached to its end.
 */
#include "itn/en/word.h"

#include "common/text.h"
#include "itn/en/cardinal.h"

namespace textproc::itn::en::word {
namespace {
bool is_ascii_punctuation(char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}
}  // namespace

std::optional<std::string> parse(std::string_view t) {
  auto tokens = whitespace_tokens(t);
  if (tokens.size() >= 2) {
    // "a b five" gives the letters "ab" and the number 5, so the result is "ab5"; the case of the
    // letters is kept.
    auto v = i64_text(cardinal::words_to_number(tokens.back()));
    bool letters = true;
    for (size_t i = 0; i + 1 < tokens.size(); ++i)
      letters = letters && tokens[i].size() == 1 && is_ascii_letter(tokens[i][0]);
    if (v && letters) {
      std::string out;
      for (size_t i = 0; i + 1 < tokens.size(); ++i) out += tokens[i];
      return out + *v;
    }
  }
  if (t.size() > 1 && is_ascii_punctuation(t.back())) {
    if (auto s = cardinal::parse_with(t.substr(0, t.size() - 1), cardinal::words_to_number))
      return *s + " " + t.back();
  }
  return std::nullopt;
}

}  // namespace textproc::itn::en::word
