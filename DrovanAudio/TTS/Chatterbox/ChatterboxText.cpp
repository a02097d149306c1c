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

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const auto found = text.find(from, at);
    if (found == std::string::npos) break;
    out.append(text, at, found - at);
    out.append(to);
    at = found + from.size();
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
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
