/*
 * Collects output scalars and tidies the end whenever a stop is added. Words and runs go through
 * append, so a "." or "," inside them cleans the tail too.
 */
#include "TTS/Veltis/VeltisScalarOutput.h"

#include "TTS/Veltis/VeltisScalars.h"

namespace drovan {

using namespace VeltisScalars;

void VeltisScalarOutput::append(char32_t scalar) {
  if (scalar == U'.' || scalar == U',') cleanTailBeforeStop();
  scalars_.push_back(scalar);
}

// Strips from the end until a letter, digit, non-ASCII scalar or kept symbol: "wait (" becomes
// "wait". Earlier stops go as well, so a run of dots leaves one.
void VeltisScalarOutput::cleanTailBeforeStop() {
  while (!scalars_.empty()) {
    char32_t tail = scalars_.back();
    if (isWhitespace(tail)) {
      scalars_.pop_back();
      continue;
    }
    if (!isAsciiPunctuationOrSymbol(tail)) return;
    switch (tail) {
      case U'"':
      case U'#':
      case U'%':
      case U'&':
      case U'\'':
      case U'+':
      case U'@':
        return;
      case U'$':
        // "5$" keeps its sign; a "$" after anything else is stripped.
        if (scalars_.size() >= 2 && isDigit(scalars_[scalars_.size() - 2])) return;
        break;
      default:
        break;
    }
    scalars_.pop_back();
  }
}

void VeltisScalarOutput::ensureSpace() {
  if (!scalars_.empty() && !isWhitespace(scalars_.back())) scalars_.push_back(U' ');
}

void VeltisScalarOutput::appendWords(std::string_view asciiWords) {
  ensureSpace();
  // Casts byte by byte, hence ASCII only.
  for (char c : asciiWords) append(static_cast<char32_t>(c));
  ensureSpace();
}

void VeltisScalarOutput::appendScalars(std::u32string_view scalars) {
  for (char32_t s : scalars) append(s);
}

void VeltisScalarOutput::removeTrailingWhitespace() {
  while (!scalars_.empty() && isWhitespace(scalars_.back())) scalars_.pop_back();
}

}  // namespace drovan
