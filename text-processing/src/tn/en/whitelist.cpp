/*
 * Replaces listed abbreviations from a table and joins dotted single capitals, so that "U. S. A."
 * becomes "USA". The table is asked first, so its entry wins over joining.
 */
#include "tn/en/whitelist.h"

#include "common/tables.h"
#include "common/text.h"

namespace textproc::tn::en::whitelist {

std::optional<std::string> parse(std::string_view text) {
  std::string_view t = trim(text);
  const auto& table = tables::abbreviation_whitelist();
  if (auto it = table.find(t); it != table.end()) return std::string(it->second);
  if (!contains(t, ".")) return std::nullopt;
  std::string letters;
  size_t pieces = 0;
  for (auto dotted : split_all(t, ".")) {
    for (auto piece : split_all(dotted, " ")) {
      // A final dot or a space after a dot leaves an empty piece, which is skipped.
      if (piece.empty()) continue;
      if (piece.size() != 1 || !is_ascii_upper(piece[0])) return std::nullopt;
      letters += piece;
      ++pieces;
    }
  }
  if (pieces < 2) return std::nullopt;
  return letters;
}

}  // namespace textproc::tn::en::whitelist
