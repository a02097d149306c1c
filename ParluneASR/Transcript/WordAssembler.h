#pragma once

#include <string>
#include <vector>

#include "Transcript/TextToken.h"
#include "Transcript/TimedWord.h"

namespace parlune {

// Turns timed tokens into display words. Languages "ja", "zh" and "yue" get one word per
// character, with runs of Latin letters joined. Never fails.
std::vector<TimedWord> assembleWords(const std::vector<TextToken>& tokens,
                                     const std::string& language, const std::string& spaceMarker);

// Seconds to whole milliseconds, halves away from zero.
std::int64_t secondsToMilliseconds(double seconds);

}  // namespace parlune
