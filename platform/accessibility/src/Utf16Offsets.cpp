/*
 * Converts offsets by walking the text one UTF-8 sequence at a time. A four-byte sequence counts
 * as two UTF-16 units, a surrogate pair, and shorter ones as one.
 */
#include "accessibility/Utf16Offsets.h"

namespace accessibility {
namespace {

// Length of the UTF-8 sequence starting with `lead`; invalid leads count as one byte.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

long utf16OffsetOfCharacter(std::string_view utf8, long characterOffset) {
  long units = 0;
  std::size_t i = 0;
  for (long c = 0; c < characterOffset && i < utf8.size(); ++c) {
    std::size_t n = sequenceLength(static_cast<unsigned char>(utf8[i]));
    units += n == 4 ? 2 : 1;
    i += n;
  }
  return units;
}

long characterOffsetOfUtf16(std::string_view utf8, long utf16Offset) {
  long units = 0, characters = 0;
  std::size_t i = 0;
  // An offset inside a surrogate pair rounds up: in a lone emoji, unit 1 maps to character 1.
  while (units < utf16Offset && i < utf8.size()) {
    std::size_t n = sequenceLength(static_cast<unsigned char>(utf8[i]));
    units += n == 4 ? 2 : 1;
    i += n;
    ++characters;
  }
  return characters;
}

}  // namespace accessibility
