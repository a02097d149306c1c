/*
 * Replaces non-overlapping occurrences from left to right in one pass, building a new string so
 * that inserted text is not searched again.
 */
#include "foundation/StringReplacing.h"

namespace foundation {

void replaceOccurrences(std::string& text, std::string_view of, std::string_view with) {
  // An empty search string matches without advancing, so the loop would not end.
  if (of.empty()) return;
  auto at = text.find(of);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (; at != std::string::npos; at = text.find(of, done)) {
    out.append(text, done, at - done);
    out.append(with);
    done = at + of.size();
  }
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

}  // namespace foundation
