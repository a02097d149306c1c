/*
 * Turns vocab.json text into an id-to-piece map and joins the pieces of decoded ids back into
 * text. Loading reads the file and hands its contents to parsing, which accepts two layouts and
 * reports a rejected one with a single shared message. Read errors arise outside the parser's try
 * block and so reach the caller untranslated.
 */
#include "ASR/Tokenization/SortedVocabulary.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "ASR/Tokenization/Tokenizer.h"
#include "ASR/Types/ASRError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"

namespace drovan {
namespace {

const std::string kParseFailure = "Failed to parse vocab.json (expected array or dict)";

// Decimal with an optional sign; nothing for anything else (including out-of-range ids).
std::optional<int> tokenId(const std::string& key) {
  std::string_view digits = key;
  // std::from_chars accepts a minus but no plus, so one plus is removed here: "+12" gives 12,
  // while "++12" and a lone "+" give nothing.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check rejects trailing characters, as in "12a".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

SortedVocabulary SortedVocabularyFile::load(const std::filesystem::path& folder) {
  return parse(foundation::FileManager::readFile(folder / fileName));
}

SortedVocabulary SortedVocabularyFile::parse(const std::string& text) {
  nlohmann::json json;
  try {
    json = foundation::JsonReader().read(text);
  } catch (const foundation::JsonError&) {
    throw ASRError::processingFailed(kParseFailure);
  }
  SortedVocabulary vocabulary;
  if (json.is_array()) {
    int id = 0;
    for (const auto& piece : json) {
      if (!piece.is_string()) throw ASRError::processingFailed(kParseFailure);
      vocabulary.emplace(id++, piece.get<std::string>());
    }
    return vocabulary;
  }
  if (json.is_object()) {
    for (const auto& [key, piece] : json.items()) {
      // Checked before the key, so a non-string value fails the load even under a key that is no
      // id.
      if (!piece.is_string()) throw ASRError::processingFailed(kParseFailure);
      // Keys such as "5" and "+5" share an id; the one visited last wins.
      if (auto id = tokenId(key)) vocabulary[*id] = piece.get<std::string>();
    }
    return vocabulary;
  }
  throw ASRError::processingFailed(kParseFailure);
}

std::string decodePieces(const std::vector<int>& ids, const SortedVocabulary& vocabulary) {
  std::string joined;
  for (int id : ids) {
    if (auto it = vocabulary.find(id); it != vocabulary.end()) joined += it->second;
  }
  return Tokenizer::finishText(std::move(joined));
}

}  // namespace drovan
