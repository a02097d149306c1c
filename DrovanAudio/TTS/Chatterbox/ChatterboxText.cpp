#include "TTS/Chatterbox/ChatterboxText.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/Unicode.h"

namespace drovan::chatterbox_text {

std::optional<std::int64_t> integral(const foundation::Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v) || v != std::floor(v) || std::fabs(v) >= 9.2233720368547758e18) {
      return {};
    }
    return static_cast<std::int64_t>(v);
  }
  return {};
}

bool isLowercaseCharacter(const std::string& character) {
  return foundation::uppercased(character) != character &&
         foundation::lowercased(character) == character;
}

std::string collapseWhiteSpace(std::string_view text) {
  std::string out;
  std::string piece;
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
