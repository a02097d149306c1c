/*
 * Loads a tokenizer.json text into lookup tables and a compiled split pattern, then uses them to
 * turn text into ids. The path constructor and fromJson() both go through load(), which fills the
 * members once; the const methods only read them. encode() runs regex matches through byte symbols
 * and merges to vocabulary ids and never consults the added tokens, while tokenId() looks there
 * first. splitRegex_ is null until the last statement of load(), so encode() and splitPattern()
 * need a load that returned.
 */
#include "TTS/NeuTTS/NeuTtsBpeTokenizer.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "foundation/FileManager.h"
#include "foundation/JsonReader.h"
#include "foundation/JsonValue.h"
#include "foundation/RegularExpression.h"

namespace drovan {
namespace {

// Unordered objects: the vocabulary holds hundreds of thousands of entries, which an
// order-keeping document would insert one linear search at a time.
using Json = nlohmann::json;

constexpr const char* kDomain = "DrovanAudio.NeuTtsBpeTokenizer.TokenizerError";

// The "Regex" string of a pre-tokenizer entry of type "Split", if it is one.
std::optional<std::string> splitRegex(const Json& entry) {
  // Every unexpected shape gives nullopt rather than an error, so splitPatternOf() can simply move
  // on to its next candidate.
  if (!entry.is_object()) return std::nullopt;
  const auto type = entry.find("type");
  if (type == entry.end() || !type->is_string() || type->get<std::string>() != "Split") {
    return std::nullopt;
  }
  const auto pattern = entry.find("pattern");
  if (pattern == entry.end() || !pattern->is_object()) return std::nullopt;
  // A Split entry whose pattern sits under another key, such as {"String": " "}, does not qualify.
  const auto regex = pattern->find("Regex");
  if (regex == pattern->end() || !regex->is_string()) return std::nullopt;
  return regex->get<std::string>();
}

// The pattern of the "pre_tokenizer" itself, else of the first qualifying entry of its
// "pretokenizers" sequence, else the built-in one.
std::string splitPatternOf(const Json& root) {
  const auto preTokenizer = root.find("pre_tokenizer");
  if (preTokenizer == root.end() || !preTokenizer->is_object()) {
    return std::string(NeuTtsBpeTokenizer::builtInSplitPattern);
  }
  if (auto own = splitRegex(*preTokenizer)) return *own;
  const auto sequence = preTokenizer->find("pretokenizers");
  if (sequence != preTokenizer->end() && sequence->is_array()) {
    for (const auto& entry : *sequence) {
      if (auto pattern = splitRegex(entry)) return *pattern;
    }
  }
  return std::string(NeuTtsBpeTokenizer::builtInSplitPattern);
}

}  // namespace

NeuTtsBpeTokenizer::TokenizerError::TokenizerError(std::string detail)
    : platform::Error(kDomain, 0, "Malformed tokenizer.json: " + detail),
      detail_(std::move(detail)) {}

NeuTtsBpeTokenizer::TokenizerError NeuTtsBpeTokenizer::TokenizerError::malformedTokenizerJson(
    const std::string& detail) {
  return TokenizerError(detail);
}

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer() = default;
NeuTtsBpeTokenizer::~NeuTtsBpeTokenizer() = default;

NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& url) {
  load(foundation::FileManager::readFile(url));
}

std::shared_ptr<const NeuTtsBpeTokenizer> NeuTtsBpeTokenizer::fromJson(std::string_view json) {
  // The default constructor is private, so std::make_shared could not call it. The pointer is to a
  // mutable object only until load() has run.
  std::shared_ptr<NeuTtsBpeTokenizer> tokenizer(new NeuTtsBpeTokenizer());
  tokenizer->load(json);
  return tokenizer;
}

void NeuTtsBpeTokenizer::load(std::string_view json) {
  const Json root = foundation::JsonReader().read(json);
  if (!root.is_object()) throw TokenizerError::malformedTokenizerJson("root is not an object");
  const auto model = root.find("model");
  const bool hasModel = model != root.end() && model->is_object();
  // root.end() is just a placeholder: the next line tests hasModel first, so it is never compared
  // with an iterator of another JSON value, which nlohmann::json would reject by throwing.
  const auto vocab = hasModel ? model->find("vocab") : root.end();
  if (!hasModel || vocab == model->end() || !vocab->is_object()) {
    throw TokenizerError::malformedTokenizerJson("missing model.vocab");
  }
  const auto merges = model->find("merges");
  if (merges == model->end() || !merges->is_array()) {
    throw TokenizerError::malformedTokenizerJson("missing model.merges");
  }

  // An entry whose value integralNumber() does not accept is left out, and encode() then skips
  // that symbol.
  for (const auto& [token, value] : vocab->items()) {
    if (const auto id = foundation::integralNumber(value)) vocab_[token] = *id;
  }
  mergeRank_ = byte_level_bpe::mergeRanks(*merges);
  // Added tokens are optional and malformed entries are passed over. When a content occurs twice,
  // the later id overwrites the earlier one.
  const auto added = root.find("added_tokens");
  if (added != root.end() && added->is_array()) {
    for (const auto& token : *added) {
      if (!token.is_object()) continue;
      const auto content = token.find("content");
      const auto id = token.find("id");
      if (content == token.end() || !content->is_string() || id == token.end()) continue;
      if (const auto value = foundation::integralNumber(*id)) {
        addedTokens_[content->get<std::string>()] = *value;
      }
    }
  }
  splitRegex_ = std::make_unique<foundation::RegularExpression>(splitPatternOf(root));
}

const std::string& NeuTtsBpeTokenizer::splitPattern() const noexcept {
  return splitRegex_->pattern();
}

std::vector<std::int64_t> NeuTtsBpeTokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> ids;
  if (text.empty()) return ids;
  // Only matched text is encoded. With a file pattern of just \p{N}, "a1" would give ids for "1"
  // alone.
  for (const auto& piece : splitRegex_->matches(text)) {
    // Merges run inside one piece, so no token ever spans two matches.
    const auto symbols =
        byte_level_bpe::applyMerges(byte_level_bpe::byteSymbols(piece.text), mergeRank_);
    for (const auto& symbol : symbols) {
      const auto found = vocab_.find(symbol);
      if (found != vocab_.end()) ids.push_back(found->second);
    }
  }
  return ids;
}

std::optional<std::int64_t> NeuTtsBpeTokenizer::tokenId(std::string_view token) const {
  // The maps are keyed by std::string, so the view is copied once for both lookups.
  const std::string key(token);
  if (const auto added = addedTokens_.find(key); added != addedTokens_.end()) return added->second;
  if (const auto found = vocab_.find(key); found != vocab_.end()) return found->second;
  return std::nullopt;
}

}  // namespace drovan
