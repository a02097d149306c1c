/*
 * Reads a tokenizer.json into vocabulary, merge and added-token tables, then turns text into ids
 * with them. Loading checks the JSON step by step, throws at the first field it cannot accept, and
 * ranks the merges last, so an instance is complete when it is handed out. Encoding normalizes the
 * text, splits it into grapheme clusters, joins neighbours by merge rank and looks up one id for
 * each symbol left over. It reads the tables without changing them, so calls on one instance do
 * not affect each other.
 */
#include "ASR/CustomVocabulary/BpeTokenizer.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "Shared/ASR/ASRConstants.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

const std::string kTokenizerFile = "tokenizer.json";

// Unambiguous key of a pair of texts (the length of the left one leads).
std::string pairKey(std::string_view left, std::string_view right) {
  // The length fixes where the left text ends: ("a", "bc") gives "1:abc" and ("ab", "c") gives
  // "2:abc". Without it both would share one key.
  std::string key = std::to_string(left.size());
  key += ':';
  key += left;
  key += right;
  return key;
}

// Ids index the model's outputs, and the blank follows the last of them: an id beyond any
// vocabulary (2^31 - 1 would overflow the blank's) or below 0 is garbage, not a token.
constexpr std::int64_t kMaxTokenId = (std::int64_t{1} << 24) - 1;

std::optional<int> tokenId(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // The JSON library keeps unsigned and signed integers apart. An unsigned value is compared as
  // unsigned, because one above 2^63 - 1 would turn negative if read as signed.
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    if (id > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(id);
  }
  const auto id = value.get<std::int64_t>();
  if (id < std::numeric_limits<int>::min() || id > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(id);
}

// "a b" → (a, b): leading spaces are skipped, and everything after the first space that
// follows the left text, spaces included, is the right text.
std::optional<std::pair<std::string, std::string>> parseMerge(std::string_view entry) {
  const std::size_t start = entry.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  entry.remove_prefix(start);
  const std::size_t space = entry.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view right = entry.substr(space + 1);
  if (right.empty()) return std::nullopt;
  return std::make_pair(std::string(entry.substr(0, space)), std::string(right));
}

}  // namespace

// The position of a case in the enum becomes the numeric error code, so reordering Case changes
// the codes that callers see.
BpeTokenizer::Error::Error(Case c, std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)), case_(c) {}

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const std::filesystem::path& file) {
  return Error(Case::fileNotFound, "tokenizer.json not found at " + file.string());
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(const std::string& detail) {
  return Error(Case::invalidJSON, "Invalid JSON: " + detail);
}
BpeTokenizer::Error BpeTokenizer::Error::missingField(const std::string& field) {
  return Error(Case::missingField, "Missing required field: " + field);
}
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(const std::string& type) {
  return Error(Case::unsupportedTokenizerType,
               "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.");
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kTokenizerFile;
  if (!foundation::FileManager::fileExists(file)) throw Error::fileNotFound(file);
  nlohmann::json root;
  try {
    root = foundation::JsonReader().readFile(file);
  } catch (const foundation::JsonError& error) {
    throw error.inFile(file);
  }
  const auto invalid = [&](const std::string& field, const std::string& what) {
    return Error::invalidJSON(file.string() + ": " + field + ": " + what);
  };
  // Separates two kinds of bad id. A value that is no integer returns nothing and leaves the
  // choice to the caller: the vocabulary loop throws, the added tokens skip the entry. An integer
  // outside the range throws here for both.
  const auto checkedId = [&](const nlohmann::json& value, const std::string& field,
                             const std::string& text) -> std::optional<int> {
    if (!value.is_number_integer()) return std::nullopt;
    const bool inRange =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxTokenId)
            : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= kMaxTokenId;
    if (!inRange) {
      throw invalid(field, "the id of \"" + text + "\" is " + value.dump() + ", outside 0 to " +
                               std::to_string(kMaxTokenId));
    }
    return tokenId(value);
  };
  if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) throw Error::missingField("model");
  const auto type = model->find("type");
  if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
  if (type->get<std::string>() != "BPE") {
    throw Error::unsupportedTokenizerType(type->get<std::string>());
  }

  // The constructor is private, so std::make_shared could not call it. The object is writable
  // while it is filled and is returned as a pointer to const.
  std::shared_ptr<BpeTokenizer> tokenizer(new BpeTokenizer());
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) throw Error::missingField("model.vocab");
  for (const auto& [text, value] : vocab->items()) {
    auto id = checkedId(value, "model.vocab", text);
    if (!id) throw Error::missingField("model.vocab");
    tokenizer->vocab_[text] = *id;
  }

  const auto merges = model->find("merges");
  if (merges == model->end() || !merges->is_array()) throw Error::missingField("model.merges");
  // Every entry is checked before the first is taken, so get_ref below cannot fail on the type.
  for (const auto& entry : *merges) {
    if (!entry.is_string()) throw Error::missingField("model.merges");
  }
  // Order matters, since a pair's place in merges_ becomes its rank. An entry that does not parse
  // is dropped without leaving a gap: later pairs move up by one and keep their relative order.
  for (std::size_t index = 0; index < merges->size(); ++index) {
    const auto& entry = (*merges)[index].get_ref<const std::string&>();
    // "a b c" is the pair of a and "b c": the second piece is everything after the space.
    if (auto pair = parseMerge(entry)) tokenizer->merges_.push_back(std::move(*pair));
  }

  const auto added = root.find("added_tokens");
  if (added != root.end() && added->is_array()) {
    for (const auto& token : *added) {
      if (!token.is_object()) continue;
      const auto content = token.find("content");
      const auto id = token.find("id");
      if (content == token.end() || !content->is_string() || id == token.end()) continue;
      if (auto value = checkedId(*id, "added_tokens", content->get<std::string>())) {
        // When the same content is listed twice, the later id replaces the earlier one.
        tokenizer->addedTokens_[content->get<std::string>()] = *value;
      }
    }
  }
  tokenizer->indexMerges();
  return tokenizer;
}

void BpeTokenizer::indexMerges() {
  for (std::size_t rank = 0; rank < merges_.size(); ++rank) {
    // emplace leaves an existing key alone, so a pair found at ranks 3 and 9 keeps 3.
    ranks_.emplace(pairKey(merges_[rank].first, merges_[rank].second), rank);
  }
}

std::string BpeTokenizer::normalizedText(std::string_view text, bool prependWordBoundary) {
  const std::string composed = foundation::nfkc(foundation::lowercased(text));
  std::string result;
  if (prependWordBoundary) result += ASRConstants::sentencePieceWordBoundary;
  // Going byte by byte suits UTF-8, because no byte of a multi-byte character equals a space. Each
  // space gets its own mark, so two in a row give two marks.
  for (char c : composed) {
    if (c == ' ') {
      result += ASRConstants::sentencePieceWordBoundary;
    } else {
      result += c;
    }
  }
  return result;
}

// Each round finds the neighbouring pair with the lowest rank and joins its occurrences from left
// to right. With (a, b) at rank 0 and (ab, ab) at rank 1, the symbols a b a b become ab ab and
// then abab. A round shortens the list by at least one, so the loop ends.
std::vector<std::string> BpeTokenizer::applyMerges(std::vector<std::string> symbols) const {
  while (symbols.size() >= 2) {
    std::size_t bestRank = std::numeric_limits<std::size_t>::max();
    std::size_t bestIndex = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const auto found = ranks_.find(pairKey(symbols[i], symbols[i + 1]));
      if (found != ranks_.end() && found->second < bestRank) {
        bestRank = found->second;
        bestIndex = i;
      }
    }
    if (bestRank == std::numeric_limits<std::size_t>::max()) break;
    const std::string left = symbols[bestIndex];
    const std::string right = symbols[bestIndex + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size();) {
      // Both symbols of a joined pair are used up, so overlapping occurrences are not joined
      // twice: with the pair (a, a), a a a becomes aa a.
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        i += 2;
      } else {
        merged.push_back(std::move(symbols[i]));
        i += 1;
      }
    }
    symbols = std::move(merged);
  }
  return symbols;
}

// Added tokens win over the vocabulary, and the unknown token is looked up in the same order. The
// final 0 means a symbol gets an id even when neither table has an unknown token.
int BpeTokenizer::idOf(const std::string& symbol) const {
  if (auto found = addedTokens_.find(symbol); found != addedTokens_.end()) return found->second;
  if (auto found = vocab_.find(symbol); found != vocab_.end()) return found->second;
  const std::string unknown(ASRConstants::sentencePieceUnknownToken);
  if (auto found = addedTokens_.find(unknown); found != addedTokens_.end()) return found->second;
  if (auto found = vocab_.find(unknown); found != vocab_.end()) return found->second;
  return 0;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
  const std::string normalized = normalizedText(text, prependWordBoundary);
  std::vector<std::string> symbols = applyMerges(foundation::graphemeClusters(normalized));
  std::vector<int> ids;
  ids.reserve(symbols.size());
  for (const auto& symbol : symbols) ids.push_back(idOf(symbol));
  return ids;
}

}  // namespace drovan
