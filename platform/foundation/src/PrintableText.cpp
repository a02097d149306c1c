/*
 * Makes text fit to show on a terminal by escaping control characters and bytes that are not
 * well-formed UTF-8, while leaving other characters as they are. The scan moves one whole
 * character at a time, or one byte where no valid sequence starts.
 */
#include "foundation/PrintableText.h"

#include <cstdint>
#include <cstdio>

namespace foundation {

namespace {

void appendByteEscape(std::string& out, unsigned char byte) {
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02X", byte);
  out += escape;
}

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none.
std::size_t sequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  std::uint32_t scalar = 0;
  // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, scalar = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, scalar = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, scalar = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    scalar = (scalar << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms such as E0 80 80; the other tests reject values past
  // U+10FFFF and UTF-16 surrogates.
  if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      appendByteEscape(out, byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const std::size_t length = sequenceLength(text.substr(i));
    if (length == 0) {
      appendByteEscape(out, byte);
      // Only the bad byte is skipped, so a valid character right after it survives: FF 41 becomes
      // "\xFF" followed by "A".
      ++i;
      continue;
    }
    // C1 controls (U+0080 to U+009F) act on terminals like their escape sequences.
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      char escape[9];
      std::snprintf(escape, sizeof escape, "\\u{%02X}", static_cast<unsigned char>(text[i + 1]));
      out += escape;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace foundation
