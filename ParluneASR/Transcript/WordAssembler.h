#pragma once

#include <string>
#include <vector>

#include "Transcript/TimedWord.h"

namespace parlune {

// A recogniser's output unit: text (possibly starting with the word marker) and its times in
// seconds from the beginning of the file.
struct TimedToken {
  std::string text;
  double start = 0;
  double end = 0;
};

// Turns timed tokens into display words. Languages "ja", "zh" and "yue" get one word per
// character, with runs of Latin letters joined. Never fails.
std::vector<TimedWord> assembleWords(const std::vector<TimedToken>& tokens,
                                     const std::string& language, const std::string& spaceMarker);

// Seconds to whole milliseconds, halves away from zero.
std::int64_t secondsToMilliseconds(double seconds);

}  // namespace parlune
