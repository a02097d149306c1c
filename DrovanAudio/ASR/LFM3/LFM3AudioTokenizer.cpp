/*
 * Implements a byte-level BPE tokenizer read from a tokenizer.json. The constructor builds the
 * lookup tables the other methods work from: ids by token, tokens by id, merge ranks, added tokens
 * and the byte alphabet. encode cuts out added tokens first, splits the text between them with the
 * regular expression, rewrites each piece in the byte alphabet and merges it by rank, keeping
 * results in a cache. decode goes back from ids to bytes and turns them into text at the end.
 */
#include "ASR/LFM3/LFM3AudioTokenizer.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "ASR/LFM3/LFM3AudioError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"
#include "foundation/RegularExpression.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using foundation::Json;

// An integer JSON value, or nothing for any other value.
std::optional<std::int64_t> integerValue(const Json& value) {
  // is_number_integer is true for unsigned numbers as well, so the signed case has to exclude
  // them.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Clamping keeps a huge id from wrapping to a negative one; tokenId then rejects it as too
    // large for 32 bits.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::int32_t tokenId(std::int64_t id, const std::string& token, const std::string& file) {
  if (id < std::numeric_limits<std::int32_t>::min() ||
      id > std::numeric_limits<std::int32_t>::max()) {
    throw LFM3AudioError::invalidModel(file + ": id " + std::to_string(id) + " of token \"" +
                                       token + "\" does not fit 32 bits");
  }
  return static_cast<std::int32_t>(id);
}

bool isStringArray(const Json& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); });
}

// Merge rules as pairs (["a", "b"]) or as strings ("a b"); the rank is the entry's index,
// entries of another length use theirs up, and a repeated rule takes the later rank.
std::unordered_map<std::string, std::int64_t> readRanks(const Json& model) {
  std::unordered_map<std::string, std::int64_t> ranks;
  ranks.reserve(300000);
  const auto merges = model.find("merges");
  if (merges == model.end() || !merges->is_array()) return ranks;
  // The list has to be uniform: a mix of pairs and strings fits neither form and leaves the ranks
  // empty.
  const bool pairs = std::all_of(merges->begin(), merges->end(), isStringArray);
  const bool strings = isStringArray(*merges);
  std::int64_t index = 0;
  for (const auto& entry : *merges) {
    if (pairs && entry.size() == 2) {
      ranks[entry[0].get<std::string>() + " " + entry[1].get<std::string>()] = index;
    } else if (!pairs && strings) {
      ranks[entry.get<std::string>()] = index;
    }
    // Counted for skipped entries too: ["a", "b"], ["c"], ["d", "e"] gives "a b" rank 0 and "d e"
    // rank 2.
    ++index;
  }
  return ranks;
}

// The pattern of the last "Split" pre-tokenizer with a "Regex" pattern, if any.
std::optional<std::string> splitPattern(const Json& root) {
  const auto pre = root.find("pre_tokenizer");
  if (pre == root.end() || !pre->is_object()) return std::nullopt;
  const auto list = pre->find("pretokenizers");
  if (list == pre->end() || !list->is_array()) return std::nullopt;
  std::optional<std::string> pattern;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    const auto type = entry.find("type");
    const auto spec = entry.find("pattern");
    if (type == entry.end() || *type != "Split" || spec == entry.end() || !spec->is_object()) {
      continue;
    }
    const auto regex = spec->find("Regex");
    if (regex != spec->end() && regex->is_string()) pattern = regex->get<std::string>();
  }
  return pattern;
}

}  // namespace

const std::string_view LFM3AudioTokenizer::defaultPattern =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| "
    "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

LFM3AudioTokenizer::~LFM3AudioTokenizer() = default;

LFM3AudioTokenizer::LFM3AudioTokenizer(const std::filesystem::path& tokenizerURL) {
  const std::string file = tokenizerURL.filename().string();
  const Json root = foundation::parseJson(foundation::FileManager::readFile(tokenizerURL));
  const auto notBpe = [&] {
    return LFM3AudioError::invalidModel(file + " is not a BPE tokenizer.json");
  };
  if (!root.is_object()) throw notBpe();
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) throw notBpe();
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) throw notBpe();
  // The whole vocabulary is checked before a table is filled, so the second loop can dereference
  // integerValue without a test.
  for (const auto& [token, value] : vocab->items()) {
    if (!integerValue(value)) throw notBpe();
  }

  vocab_.reserve(vocab->size() + 200);
  idToToken_.reserve(vocab->size() + 200);
  for (const auto& [token, value] : vocab->items()) {
    const auto id = tokenId(*integerValue(value), token, file);
    vocab_[token] = id;
    idToToken_[id] = token;
  }
  ranks_ = readRanks(*model);

  const auto addedTokens = root.find("added_tokens");
  // One entry that is not an object discards the whole list, whereas an object lacking a string
  // content or an integer id is skipped by itself.
  const bool addedUsable = addedTokens != root.end() && addedTokens->is_array() &&
                           std::all_of(addedTokens->begin(), addedTokens->end(),
                                       [](const Json& e) { return e.is_object(); });
  if (addedUsable) {
    for (const auto& entry : *addedTokens) {
      const auto content = entry.find("content");
      const auto id = entry.find("id");
      if (content == entry.end() || !content->is_string() || id == entry.end() ||
          !integerValue(*id)) {
        continue;
      }
      const auto text = content->get<std::string>();
      AddedToken token{text, tokenId(*integerValue(*id), text, file)};
      // Runs after the vocabulary has been loaded, so an added token replaces an ordinary entry
      // with the same text or id.
      vocab_[token.content] = token.id;
      idToToken_[token.id] = token.content;
      const auto special = entry.find("special");
      if (special != entry.end() && special->is_boolean() && special->get<bool>()) {
        specialIds_.insert(token.id);
      }
      added_.push_back(std::move(token));
    }
  }

  pattern_ = splitPattern(root).value_or(std::string(defaultPattern));

  // Gives each byte a character of its own. Bytes in the printable ranges stand for themselves and
  // the others take code points from 0x100 upwards in byte order, so the space, byte 32, becomes
  // U+0120. Vocabulary and merge rules are looked up in this alphabet, so assigning the characters
  // in another order would break those lookups.
  char32_t extra = 0x100;
  for (int byte = 0; byte < 256; ++byte) {
    const bool printable =
        (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255);
    const char32_t scalar = printable ? static_cast<char32_t>(byte) : extra++;
    byteToChar_[static_cast<std::size_t>(byte)] =
        foundation::utf8String(std::u32string_view(&scalar, 1));
    charToByte_[scalar] = static_cast<std::uint8_t>(byte);
  }

  // Longest first, so that encode, which keeps the earlier list entry when two tokens start at the
  // same place, prefers the longer one.
  std::stable_sort(added_.begin(), added_.end(), [](const AddedToken& a, const AddedToken& b) {
    return foundation::graphemeCount(a.content) > foundation::graphemeCount(b.content);
  });
  for (const auto& token : added_) addedIds_.insert(token.id);

  regex_ = std::make_unique<foundation::RegularExpression>(pattern_);
  const auto ignore = model->find("ignore_merges");
  ignoreMerges_ = ignore != model->end() && ignore->is_boolean() && ignore->get<bool>();
}

std::vector<std::int32_t> LFM3AudioTokenizer::encode(std::string_view text) {
  std::vector<std::int32_t> ids;
  std::string_view rest = text;
  while (!rest.empty()) {
    const AddedToken* chosen = nullptr;
    std::size_t chosenAt = std::string_view::npos;
    for (const auto& token : added_) {
      // find reports an empty string at position 0, which would be chosen without consuming text
      // and loop forever.
      if (token.content.empty()) continue;
      const auto at = rest.find(token.content);
      if (at < chosenAt) {
        chosen = &token;
        chosenAt = at;
      }
    }
    if (!chosen) {
      encodeOrdinaryText(rest, ids);
      break;
    }
    if (chosenAt > 0) encodeOrdinaryText(rest.substr(0, chosenAt), ids);
    ids.push_back(chosen->id);
    rest.remove_prefix(chosenAt + chosen->content.size());
  }
  return ids;
}

void LFM3AudioTokenizer::encodeOrdinaryText(std::string_view text,
                                            std::vector<std::int32_t>& into) {
  for (const auto& match : regex_->matches(text)) {
    const std::string& piece = match.text;
    if (const auto cached = cache_.find(piece); cached != cache_.end()) {
      into.insert(into.end(), cached->second.begin(), cached->second.end());
      continue;
    }
    const std::string mapped = byteLevelCharacters(piece);
    std::vector<std::int32_t> pieceIds;
    // With ignore_merges set, a piece that is itself a vocabulary entry takes that id at once;
    // otherwise merging decides.
    const auto whole = ignoreMerges_ ? vocab_.find(mapped) : vocab_.end();
    if (whole != vocab_.end()) {
      pieceIds.push_back(whole->second);
    } else {
      pieceIds = bpe(mapped);
    }
    into.insert(into.end(), pieceIds.begin(), pieceIds.end());
    // pieceIds is moved away, so it has to be appended first. A full cache stops growing and
    // evicts nothing.
    if (cache_.size() < cacheCapacity) cache_.emplace(piece, std::move(pieceIds));
  }
}

std::string LFM3AudioTokenizer::byteLevelCharacters(std::string_view piece) const {
  std::string mapped;
  mapped.reserve(piece.size() * 2);
  for (const char byte : piece) mapped += byteToChar_[static_cast<unsigned char>(byte)];
  return mapped;
}

// Each round merges every non-overlapping occurrence of the lowest-ranked adjacent pair (the
// leftmost on equal ranks), scanning left to right, until no adjacent pair has a rank.
std::vector<std::int32_t> LFM3AudioTokenizer::bpe(const std::string& mapped) const {
  std::vector<std::string> symbols;
  // Starts with one symbol per byte, since each byte maps to one scalar: "é" is two bytes in UTF-8
  // and starts as two symbols.
  for (const char32_t scalar : foundation::unicodeScalars(mapped)) {
    symbols.push_back(foundation::utf8String(std::u32string_view(&scalar, 1)));
  }
  std::string key;
  // With "b c" at rank 0 and "a b" at rank 1, "abc" becomes "a", "bc"; if "a bc" has no rank it
  // stops there, although "a b" had one.
  while (symbols.size() >= 2) {
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    std::size_t bestAt = symbols.size();
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      // Same form as the keys of ranks_. The separating space cannot be confused with text,
      // because byte 32 is mapped to another character.
      key.assign(symbols[i]).append(" ").append(symbols[i + 1]);
      const auto rank = ranks_.find(key);
      if (rank != ranks_.end() && rank->second < best) {
        best = rank->second;
        bestAt = i;
      }
    }
    if (bestAt == symbols.size()) break;
    const std::string left = symbols[bestAt];
    const std::string right = symbols[bestAt + 1];
    std::vector<std::string> merged;
    merged.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size();) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        merged.push_back(left + right);
        // Skipping both halves keeps matches from overlapping: "a", "a", "a" under the rule "a a"
        // becomes "aa", "a".
        i += 2;
      } else {
        merged.push_back(std::move(symbols[i]));
        ++i;
      }
    }
    symbols = std::move(merged);
  }
  std::vector<std::int32_t> ids;
  ids.reserve(symbols.size());
  for (const auto& symbol : symbols) {
    const auto found = vocab_.find(symbol);
    ids.push_back(found == vocab_.end() ? 0 : found->second);
  }
  return ids;
}

std::string LFM3AudioTokenizer::decode(const std::vector<std::int32_t>& ids,
                                       bool skipSpecialTokens) const {
  // Bytes are collected across tokens and decoded once at the end, because one character's UTF-8
  // bytes may be spread over several tokens. Ids without a token add nothing.
  std::string bytes;
  for (const auto id : ids) {
    if (skipSpecialTokens && specialIds_.contains(id)) continue;
    const auto token = idToToken_.find(id);
    if (token == idToToken_.end()) continue;
    // Added tokens hold plain text, not the byte alphabet. Sent through charToByte_, a space in
    // one would be lost, as U+0020 is not a key there.
    if (addedIds_.contains(id)) {
      bytes += token->second;
      continue;
    }
    for (const char32_t scalar : foundation::unicodeScalars(token->second)) {
      const auto byte = charToByte_.find(scalar);
      if (byte != charToByte_.end()) bytes += static_cast<char>(byte->second);
    }
  }
  return foundation::decodeUtf8Lossy(bytes);
}

}  // namespace drovan
