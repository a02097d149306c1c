/*
 * Turns text into token ids from a JSON tokenizer description. load() fills the vocabulary, added
 * tokens, merge ranks and split pattern, and must run before encode(), which reads them.
 * normalize() uses no loaded data and encode() does not call it, so callers apply it to the text
 * themselves. encode() cuts out added tokens first, then passes the text between them through the
 * split pattern to encodeWord() for merging and lookup.
 */
#include "TTS/Chatterbox/ChatterboxTokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/ChatterboxText.h"
#include "TTS/Shared/ByteLevelBpe.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"
#include "foundation/RegularExpression.h"
#include "foundation/StringReplacing.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using chatterbox_text::collapseWhiteSpace;
using chatterbox_text::isLowercaseCharacter;

using foundation::Json;

}  // namespace

ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& url) {
  load(foundation::FileManager::readFile(url));
}

// Defined where foundation::RegularExpression is a complete type, which destroying the owned
// splitRegex_ requires.
ChatterboxTokenizer::~ChatterboxTokenizer() = default;

// The tokenizer is returned only after load() succeeds; if that throws, the shared pointer frees
// the half-filled object.
std::shared_ptr<ChatterboxTokenizer> ChatterboxTokenizer::fromJson(std::string_view json) {
  std::shared_ptr<ChatterboxTokenizer> tokenizer(new ChatterboxTokenizer());
  tokenizer->load(json);
  return tokenizer;
}

void ChatterboxTokenizer::load(std::string_view text) {
  const Json root = foundation::parseJson(text);
  const auto missing = [] {
    return ChatterboxError::malformedAsset("tokenizer json missing model.vocab");
  };
  if (!root.is_object()) throw missing();
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) throw missing();
  const auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object()) throw missing();
  for (const auto& [token, value] : vocab->items()) {
    const auto id = foundation::integralNumber(value);
    if (!id) {
      throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" +
                                            token + "'");
    }
    vocab_[token] = *id;
  }

  // This section is optional: when it is absent, not an array or holds any element that is not an
  // object, it is skipped whole. An object without string content or an integral id throws
  // instead.
  const auto added = root.find("added_tokens");
  if (added != root.end() && added->is_array() &&
      std::all_of(added->begin(), added->end(), [](const Json& v) { return v.is_object(); })) {
    for (const auto& entry : *added) {
      const auto content = entry.find("content");
      const auto id = entry.find("id");
      std::optional<std::int64_t> value;
      if (id != entry.end()) value = foundation::integralNumber(*id);
      if (content == entry.end() || !content->is_string() || !value) {
        throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
      }
      addedTokens_.push_back({content->get<std::string>(), *value});
    }
    // encode() takes the first token that fits, so longer ones must come first: with "[a" and
    // "[a]" both listed, "[a]" has to be tried before "[a". Length counts grapheme clusters, the
    // unit encode() steps by.
    std::stable_sort(
        addedTokens_.begin(), addedTokens_.end(), [](const AddedToken& a, const AddedToken& b) {
          return foundation::graphemeCount(a.content) > foundation::graphemeCount(b.content);
        });
  }

  const auto merges = model->find("merges");
  if (merges != model->end() && merges->is_array())
    mergeRank_ = byte_level_bpe::mergeRanks(*merges);

  const auto unk = vocab_.find("[UNK]");
  // Without an "[UNK]" entry, id 1 stands in for unknown symbols.
  unkId_ = unk == vocab_.end() ? 1 : unk->second;
  // Matches runs of word characters or runs of other non-blank characters: "hi,you" gives "hi",
  // "," and "you". White space matches neither branch and produces no ids.
  splitRegex_ = std::make_unique<foundation::RegularExpression>("[\\w]+|[^\\w\\s]+");
}

void ChatterboxTokenizer::validateIds(std::int64_t limit) const {
  const auto bound = " outside 0..<" + std::to_string(limit);
  for (const auto& [token, id] : vocab_) {
    if (id < 0 || id >= limit) {
      throw ChatterboxError::malformedAsset("tokenizer vocab id " + std::to_string(id) + " for '" +
                                            token + "'" + bound);
    }
  }
  for (const auto& token : addedTokens_) {
    if (token.id < 0 || token.id >= limit) {
      throw ChatterboxError::malformedAsset("tokenizer added-token id " + std::to_string(token.id) +
                                            " for '" + token.content + "'" + bound);
    }
  }
  // The default of 1 may belong to no vocabulary entry, so the loops above do not cover it; a
  // limit of 1 would fail here.
  if (unkId_ < 0 || unkId_ >= limit) {
    throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(unkId_) +
                                          " out of range");
  }
}

std::string ChatterboxTokenizer::normalize(std::string_view input) {
  if (input.empty()) return "You need to add some text for me to talk.";
  std::string text(input);
  const auto characters = foundation::graphemeClusters(text);
  if (!characters.empty() && isLowercaseCharacter(characters.front())) {
    // The rest is cut by the old character's byte length, since uppercasing may change the size,
    // as "ß" to "SS" does.
    text = foundation::uppercased(characters.front()) + text.substr(characters.front().size());
  }
  text = collapseWhiteSpace(text);

  // Applied in order, each over the whole text. " ," comes after the entries that insert ", ", so
  // "a ; b" first becomes "a ,  b" and then loses the blank before the comma. " - " comes before
  // the long dashes, so a spaced em dash ends up as " - " and is not turned into a comma.
  static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
      {"...", ", "},    {"\u2026", ", "}, {":", ","},      {" - ", ", "},
      {";", ", "},      {"\u2014", "-"},  {"\u2013", "-"}, {" ,", ","},
      {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"}, {"\u2019", "'"},
  };
  for (const auto& [from, to] : kReplacements) foundation::replaceOccurrences(text, from, to);

  while (!text.empty() && text.back() == ' ') text.pop_back();

  static constexpr std::string_view kEndings[] = {".",      "!",      "?",      "-",      ",",
                                                  "\u3001", "\uFF0C", "\u3002", "\uFF1F", "\uFF01"};
  const auto last = foundation::graphemeClusters(text);
  const bool ended = !last.empty() && std::find(std::begin(kEndings), std::end(kEndings),
                                                last.back()) != std::end(kEndings);
  // "Hello..." has become "Hello," by now and gets no full stop. Input of white space alone is
  // empty here and becomes ".".
  if (!ended) text += ".";
  if (text.empty()) text = ".";
  return text;
}

std::vector<std::int64_t> ChatterboxTokenizer::encode(std::string_view input,
                                                      std::string_view language) const {
  // Lowercasing precedes the "[SPACE]" substitution, which keeps that marker in capitals. NFKD
  // also precedes it, so blanks it produces, such as from a no-break space, are marked too. "Hi
  // you" in "FR" gives "[fr]hi[SPACE]you".
  std::string text = "[" + foundation::lowercased(language) + "]" +
                     foundation::nfkd(foundation::lowercased(input));
  foundation::replaceOccurrences(text, " ", "[SPACE]");

  std::vector<std::int64_t> ids;
  const auto encodeText = [&](const std::string& pending) {
    for (const auto& match : splitRegex_->matches(pending)) {
      const auto word = encodeWord(match.text);
      ids.insert(ids.end(), word.begin(), word.end());
    }
  };

  const auto characters = foundation::graphemeClusters(text);
  std::string pending;
  for (std::size_t i = 0; i < characters.size();) {
    bool matched = false;
    // Only a "[" can start an added token here; added tokens beginning with another character are
    // never matched.
    if (characters[i] == "[") {
      for (const auto& token : addedTokens_) {
        const auto length = foundation::graphemeCount(token.content);
        // An empty token would match without advancing i and loop forever; one longer than the
        // remaining text would read past the end.
        if (length == 0 || i + length > characters.size()) continue;
        std::string candidate;
        for (std::size_t k = i; k < i + length; ++k) candidate += characters[k];
        if (candidate != token.content) continue;
        // Text collected so far is encoded before the token's id is added, which keeps the ids in
        // text order.
        if (!pending.empty()) encodeText(pending);
        pending.clear();
        ids.push_back(token.id);
        i += length;
        matched = true;
        break;
      }
    }
    if (!matched) pending += characters[i++];
  }
  if (!pending.empty()) encodeText(pending);
  return ids;
}

// Starts from single code points, not graphemes, so a decomposed "é" enters the merges as "e" and
// its accent. Each symbol left after merging gives one id, the fallback when the vocabulary lacks
// it.
std::vector<std::int64_t> ChatterboxTokenizer::encodeWord(std::string_view word) const {
  std::vector<std::string> symbols;
  for (char32_t scalar : foundation::unicodeScalars(word)) {
    symbols.push_back(foundation::utf8String(std::u32string_view(&scalar, 1)));
  }
  symbols = byte_level_bpe::applyMerges(std::move(symbols), mergeRank_);
  std::vector<std::int64_t> ids;
  ids.reserve(symbols.size());
  for (const auto& symbol : symbols) {
    const auto found = vocab_.find(symbol);
    ids.push_back(found == vocab_.end() ? unkId_ : found->second);
  }
  return ids;
}

}  // namespace drovan
