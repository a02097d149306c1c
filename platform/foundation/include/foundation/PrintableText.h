#pragma once

#include <string>
#include <string_view>

namespace foundation {

// Text from outside the program (file contents, names, server answers) made safe to quote in
// a line of a log or a terminal: control characters (C0, DEL and C1, line breaks included)
// become "\xNN" or "\u{NN}" escapes, and bytes that are not UTF-8 become "\xNN". Everything
// else, including any printable non-ASCII text, stays as it was.
std::string printableText(std::string_view text);

}  // namespace foundation
