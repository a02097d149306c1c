#pragma once

#include <string>
#include <string_view>

namespace foundation {

// Replaces every occurrence of `of` in `text` with `with`, scanning left to right; the
// replacement itself is never searched again. An empty `of` leaves the text as it is.
void replaceOccurrences(std::string& text, std::string_view of, std::string_view with);

}  // namespace foundation
