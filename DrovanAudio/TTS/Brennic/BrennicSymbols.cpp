/*
 * Maps phoneme text to the id sequence the encoder takes and picks the silence that follows a
 * chunk. One ordered string is the source of both lookups, which are built once on first use and
 * then only read. Changing its order shifts the ids from tokenIds(), which must match the models.
 */
#include "TTS/Brennic/BrennicSymbols.h"

#include "TTS/Text/TextCharacters.h"
#include "foundation/Unicode.h"

namespace drovan::BrennicSymbols {

const std::u32string& table() {
  static const std::u32string symbols =
      std::u32string(U"_") + U";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D " +
      U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz" +
      U"\u0251\u0250\u0252\u00E6\u0253\u0299\u03B2\u0254\u0255\u00E7\u0257\u0256\u00F0\u02A4"
      U"\u0259\u0258\u025A\u025B\u025C\u025D\u025E\u025F\u0284\u0261\u0260\u0262\u029B\u0266"
      U"\u0267\u0127\u0265\u029C\u0268\u026A\u029D\u026D\u026C\u026B\u026E\u029F\u0271\u026F"
      U"\u0270\u014B\u0273\u0272\u0274\u00F8\u0275\u0278\u03B8\u0153\u0276\u0298\u0279\u027A"
      U"\u027E\u027B\u0280\u0281\u027D\u0282\u0283\u0288\u02A7\u0289\u028A\u028B\u2C71\u028C"
      U"\u0263\u0264\u028D\u03C7\u028E\u028F\u0291\u0290\u0292\u0294\u02A1\u0295\u02A2\u01C0"
      U"\u01C1\u01C2\u01C3\u02C8\u02CC\u02D0\u02D1\u02BC\u02B4\u02B0\u02B1\u02B2\u02B7\u02E0"
      U"\u02E4\u02DE\u2193\u2191\u2192\u2197\u2198'\u0329'\u1D7B";
  return symbols;
}

const std::unordered_map<char32_t, std::int32_t>& symbolToId() {
  static const auto map = [] {
    std::unordered_map<char32_t, std::int32_t> ids;
    const auto& symbols = table();
    // Assignment overwrites, so a repeated scalar keeps its last position; emplace would keep the
    // first and give the apostrophe 174 instead of 176.
    for (std::size_t i = 0; i < symbols.size(); ++i) ids[symbols[i]] = static_cast<std::int32_t>(i);
    return ids;
  }();
  return map;
}

const std::unordered_set<std::string>& allowedTokens() {
  static const auto tokens = [] {
    std::unordered_set<std::string> set;
    for (char32_t symbol : table()) set.insert(foundation::utf8String(std::u32string(1, symbol)));
    return set;
  }();
  return tokens;
}

std::vector<std::int32_t> tokenIds(std::string_view chunk) {
  const auto& ids = symbolToId();
  std::vector<std::int32_t> tokens{0};
  // "a." gives {0, 43, 0, 4, 0}; an empty chunk, or one with no known scalar, gives just {0}.
  for (char32_t scalar : foundation::unicodeScalars(chunk)) {
    if (auto found = ids.find(scalar); found != ids.end()) {
      tokens.push_back(found->second);
      tokens.push_back(0);
    }
  }
  return tokens;
}

std::size_t pauseSampleCount(std::string_view chunk) {
  const std::string trimmed = TextCharacters::trimSpacesAndTabs(chunk);
  if (trimmed.empty()) return 1920;
  // back() is one byte, so a chunk ending in a multi-byte character such as U+2026 falls to the
  // default. At 24 000 Hz the pauses run from 80 ms (1920) to 280 ms (6720).
  switch (trimmed.back()) {
    case '?':
      return 6720;
    case '!':
      return 5760;
    case '.':
      return 5280;
    case ';':
      return 3840;
    case ':':
      return 3120;
    case ',':
      return 2160;
    default:
      return 1920;
  }
}

}  // namespace drovan::BrennicSymbols
