/*
 * Two stateless helpers on Unicode text: a case test for one character, and a white-space clean-up
 * done in a single pass.
 */
#include "TTS/Chatterbox/ChatterboxText.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/Unicode.h"

namespace drovan::chatterbox_text {

bool isLowercaseCharacter(const std::string& character) {
  return foundation::uppercased(character) != character &&
         foundation::lowercased(character) == character;
}

std::string collapseWhiteSpace(std::string_view text) {
  std::string out;
  std::string piece;
  // The separator goes in only before a later piece, so " a  b " gives "a b" and blanks alone give
  // "".
  const auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  for (char32_t scalar : foundation::unicodeScalars(text)) {
    if (foundation::isWhitespace(scalar)) {
      flush();
    } else {
      piece += foundation::utf8String(std::u32string_view(&scalar, 1));
    }
  }
  flush();
  return out;
}

}  // namespace drovan::chatterbox_text
