/*
 * Builds a table from phoneme symbol to model id out of a JSON file and uses it to turn phoneme
 * strings into id sequences. Loading runs from load() through parseVocabFile() to
 * parseVocabText(), which stores the symbols in NFC; idOf() depends on that when it normalises a
 * scalar the table lacks. encode() works scalar by scalar through idOf() and adds the boundary ids
 * itself.
 */
#include "TTS/Text/PhonemeVocabulary.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "TTS/Shared/TTSError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

// The unsigned test has to come first, because nlohmann's is_number_integer() is also true for
// unsigned values. Read as int64, 18446744073709551615 would become -1 and pass the range check.
std::optional<std::int32_t> wholeInt32(const foundation::Json& value) {
  constexpr auto lo = static_cast<double>(std::numeric_limits<std::int32_t>::min());
  constexpr auto hi = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return {};
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      return {};
    }
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_float()) {
    const auto v = value.get<double>();
    // 3.0 is taken as 3, while 3.5 is refused. The range is tested before the cast because
    // converting an out-of-range double to an integer is undefined; both int32 limits are exact as
    // doubles.
    if (!std::isfinite(v) || std::floor(v) != v || v < lo || v > hi) return {};
    return static_cast<std::int32_t>(v);
  }
  return {};
}

// Appends one scalar as one to four UTF-8 bytes, six payload bits per continuation byte. U+0259
// takes the second branch: 0xC0 | 0x09 and 0x80 | 0x19 give C9 99.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

PhonemeVocabulary::PhonemeVocabulary(Map map) : map_(std::move(map)) {}

PhonemeVocabulary PhonemeVocabulary::load(const std::filesystem::path& url) {
  return PhonemeVocabulary(parseVocabFile(url));
}

PhonemeVocabulary::Map PhonemeVocabulary::parseVocabFile(const std::filesystem::path& url) {
  // Tested before reading, so that a missing file is reported as modelNotFound and not as a read
  // error.
  if (!foundation::FileManager::fileExists(url)) throw TTSError::modelNotFound(url.string());
  return parseVocabText(foundation::FileManager::readFile(url), url);
}

PhonemeVocabulary::Map PhonemeVocabulary::parseVocabText(std::string_view text,
                                                         const std::filesystem::path& url) {
  const auto document = foundation::parseJson(text);
  if (!document.is_object()) {
    throw TTSError::processingFailed("vocab.json at " + url.string() +
                                     " is malformed: " + notAnObjectReason);
  }
  Map map;
  map.reserve(document.size());
  for (const auto& [name, value] : document.items()) {
    // Counts grapheme clusters, so a letter followed by a combining mark still passes as one
    // character.
    if (name.empty() || foundation::graphemeCount(name) != 1) continue;
    const auto id = wholeInt32(value);
    if (!id) continue;
    // Symbols compare under canonical equivalence; NFC is the one spelling kept.
    map.insert_or_assign(foundation::nfc(name), *id);
  }
  return map;
}

std::int64_t PhonemeVocabulary::phonemeLength(std::string_view phonemes) {
  return static_cast<std::int64_t>(foundation::unicodeScalars(phonemes).size());
}

std::optional<std::int32_t> PhonemeVocabulary::idOf(char32_t scalar) const {
  std::string key;
  appendUtf8(key, scalar);
  if (auto it = map_.find(key); it != map_.end()) return it->second;
  // A few scalars (the ohm and angstrom signs, the Greek question mark, …) are canonically
  // another scalar.
  if (scalar >= 0x80) {
    const auto composed = foundation::nfc(key);
    // A second search only makes sense when NFC changed the bytes: the ohm sign E2 84 A6 becomes
    // the Greek omega CE A9.
    if (composed != key) {
      if (auto it = map_.find(composed); it != map_.end()) return it->second;
    }
  }
  return std::nullopt;
}

std::vector<std::int32_t> PhonemeVocabulary::encode(std::string_view phonemes) const {
  const auto scalars = foundation::unicodeScalars(phonemes);
  const auto n = static_cast<long long>(scalars.size());
  if (n > maxPhonemeLength) {
    throw TTSError::processingFailed("phoneme sequence has " + std::to_string(n) +
                                     " characters (max " + std::to_string(maxPhonemeLength) + ").");
  }
  std::vector<std::int32_t> ids;
  ids.reserve(scalars.size() + 2);
  // An empty phoneme string therefore encodes to two boundary ids, and the longest one allowed to
  // 510 + 2 = 512 ids.
  ids.push_back(boundaryId);
  for (char32_t scalar : scalars) {
    const auto id = idOf(scalar);
    // Since unknown scalars leave no gap, positions in the result need not line up with positions
    // in the input.
    if (id) ids.push_back(*id);
  }
  ids.push_back(boundaryId);
  return ids;
}

}  // namespace drovan
