#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// Rewrites a short written text (a number, date, clock time, telephone number, fraction or
// word to spell) into the English words to speak, by an SSML "interpret-as" class:
// "characters"/"spell-out", "cardinal"/"number", "ordinal", "year", "digits", "date" (the
// only class that reads `format`: mdy, dmy, ymd, md, dm, y, m, d), "time", "telephone" and
// "fraction". Numbers are spelled by ICU's English spell-out rules ("twenty-one",
// "minus five"). Never fails: whatever cannot be read comes back as written. Any thread.
namespace SayAsInterpreter {

std::string interpret(std::string_view content, std::string_view interpretAs,
                      const std::optional<std::string>& format = std::nullopt);

// The spell-out words of a whole number ("one thousand two hundred thirty-four").
std::string cardinalWords(long long value);

}  // namespace SayAsInterpreter
}  // namespace drovan
