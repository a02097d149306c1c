/*
 * Turns a parsed vocabulary document into a map from token id to piece. The values are checked
 * first and the keys read through tokenId() afterwards, so a bad piece stops the load before an
 * entry is stored.
 */
#include "ASR/CustomVocabulary/CtcVocabulary.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "ASR/Parakeet/AsrModelsError.h"

namespace drovan {
namespace {

std::optional<int> tokenId(std::string_view key) {
  bool negative = false;
  if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
    negative = key.front() == '-';
    key.remove_prefix(1);
  }
  // from_chars takes a leading minus itself, so without this test "+-5" would pass as -5.
  if (key.empty() || key.front() == '+' || key.front() == '-') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  if (negative) value = -value;
  // Parsed as 64 bits and then narrowed: 4294967296 is refused here instead of wrapping to 0.
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

}  // namespace

CtcVocabulary ctcVocabularyFromJson(const nlohmann::json& json, const std::filesystem::path& file) {
  const auto notAVocabulary = [&](const std::string& what) {
    return AsrModelsError::loadingFailed(file.string() + " is not a CTC vocabulary: " + what);
  };
  if (!json.is_object()) {
    throw notAVocabulary("its top level is " + std::string(json.type_name()) +
                         ", not an object of token ids to pieces");
  }
  // This pass covers keys that are no id too: {"note": 1} fails on its piece, though its key would
  // be passed over.
  for (const auto& [key, piece] : json.items()) {
    if (!piece.is_string()) {
      throw notAVocabulary("the piece of \"" + key + "\" is " + std::string(piece.type_name()) +
                           ", not a string");
    }
  }
  CtcVocabulary vocabulary;
  for (const auto& [key, piece] : json.items()) {
    // Spellings of the same id share a slot and the last one read wins; the sorted keys of
    // nlohmann::json put "07" before "7", so the plain form stays.
    if (auto id = tokenId(key)) vocabulary[*id] = piece.get<std::string>();
  }
  if (vocabulary.empty()) throw notAVocabulary("it holds no decimal token ids");
  return vocabulary;
}

}  // namespace drovan
