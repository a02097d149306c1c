/*
 * Looks the trimmed, lower-cased text up in the spoken punctuation table and returns the symbol of
 * the first full match, or nothing.
 */
#include "itn/en/punctuation.h"

#include "common/tables.h"
#include "common/text.h"

namespace textproc::itn::en::punctuation {

std::optional<std::string> parse(std::string_view text) {
  std::string lower = to_lower(text);
  std::string_view key = trim(lower);
  for (const auto& [spoken, symbol] : tables::spoken_punctuation())
    if (spoken == key) return std::string(symbol);
  return std::nullopt;
}

}  // namespace textproc::itn::en::punctuation
