/*
 * Turns text into the ids that index the text embedding table, by byte-level BPE with added tokens
 * matched first. Loading fills the vocabulary, the merge ranks, the added tokens and the split
 * pattern, all of which encode() only reads afterwards. normalize() is a separate step that the
 * caller applies before encode(). Added tokens are cut out of the text whole; the stretches
 * between them are split into pieces, and each piece is merged and looked up on its own.
 */
#include "TTS/Chatterbox/ChatterboxNanoTokenizer.h"

#include <algorithm>
#include <cmath>
#include <functional>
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

constexpr std::string_view kSplitPattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// Every entry of a JSON object mapping strings to integral ids, in the object's order.
std::vector<std::pair<std::string, std::int64_t>> readIdObject(std::string_view text,
                                                               std::string_view name) {
  const Json root = foundation::parseJson(text);
  if (!root.is_object())
    throw ChatterboxError::malformedAsset(std::string(name) + ": not an object");
  std::vector<std::pair<std::string, std::int64_t>> entries;
  entries.reserve(root.size());
  for (const auto& [token, value] : root.items()) {
    const auto id = foundation::integralNumber(value);
    if (!id) {
      throw ChatterboxError::malformedAsset(std::string(name) + ": non-integer id for '" + token +
                                            "'");
    }
    entries.emplace_back(token, *id);
  }
  return entries;
}

std::string fileName(const std::filesystem::path& path) { return path.filename().string(); }

}  // namespace

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer() = default;
ChatterboxNanoTokenizer::~ChatterboxNanoTokenizer() = default;

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(const std::filesystem::path& vocab,
                                                 const std::filesystem::path& merges,
                                                 const std::filesystem::path& addedTokens) {
  const std::string vocabText = foundation::FileManager::readFile(vocab);
  const std::string mergesText = foundation::FileManager::readFile(merges);
  const std::string addedText = foundation::FileManager::readFile(addedTokens);
  // The file names serve only to say in an error which asset is malformed.
  load(vocabText, fileName(vocab), mergesText, addedText, fileName(addedTokens));
}

std::shared_ptr<ChatterboxNanoTokenizer> ChatterboxNanoTokenizer::fromContents(
    std::string_view vocab, std::string_view merges, std::string_view addedTokens) {
  std::shared_ptr<ChatterboxNanoTokenizer> tokenizer(new ChatterboxNanoTokenizer());
  tokenizer->load(vocab, "vocab.json", merges, addedTokens, "added_tokens.json");
  return tokenizer;
}

void ChatterboxNanoTokenizer::load(std::string_view vocab, std::string_view vocabName,
                                   std::string_view merges, std::string_view addedTokens,
                                   std::string_view addedName) {
  for (auto& [token, id] : readIdObject(vocab, vocabName)) vocab_[std::move(token)] = id;

  std::int64_t rank = 0;
  std::size_t at = 0;
  // The bound includes the end of the text, so a last line without a newline is still read; after
  // a final newline the extra round sees an empty line and skips it.
  while (at <= merges.size()) {
    auto end = merges.find('\n', at);
    if (end == std::string_view::npos) end = merges.size();
    const auto line = merges.substr(at, end - at);
    at = end + 1;
    // Only the version line is a comment: "# #", "## ##" and the like are real merges.
    if (line.empty() || line.starts_with("#version")) continue;
    // The rank is the place among the real merges, as skipped lines use up no number: a version
    // line followed by two merges gives ranks 0 and 1.
    mergeRank_[std::string(line)] = rank++;
  }

  for (auto& [content, id] : readIdObject(addedTokens, addedName)) {
    addedTokens_.push_back({std::move(content), id});
  }
  // Longest first, so that the first match in encode() is also the longest. Equal lengths keep the
  // order in which they were read.
  std::stable_sort(
      addedTokens_.begin(), addedTokens_.end(), [](const AddedToken& a, const AddedToken& b) {
        return foundation::graphemeCount(a.content) > foundation::graphemeCount(b.content);
      });

  splitRegex_ = std::make_unique<foundation::RegularExpression>(kSplitPattern);
}

// Covers both sources of ids, so whatever encode() emits is a valid row of a table with `limit`
// rows.
void ChatterboxNanoTokenizer::validateIds(std::int64_t limit) const {
  const auto bound = " outside 0..<" + std::to_string(limit);
  for (const auto& [token, id] : vocab_) {
    if (id < 0 || id >= limit) {
      throw ChatterboxError::malformedAsset("vocab id " + std::to_string(id) + " for '" + token +
                                            "'" + bound);
    }
  }
  for (const auto& token : addedTokens_) {
    if (token.id < 0 || token.id >= limit) {
      throw ChatterboxError::malformedAsset("added-token id " + std::to_string(token.id) +
                                            " for '" + token.content + "'" + bound);
    }
  }
}

std::string ChatterboxNanoTokenizer::normalize(std::string_view input) {
  // Empty input gives this fixed sentence, returned without the steps below.
  if (input.empty()) return "You need to add some text for me to talk.";
  std::string text(input);
  const auto characters = foundation::graphemeClusters(text);
  if (!characters.empty() && isLowercaseCharacter(characters.front())) {
    // The rest is cut by the byte length of the original character, since its uppercase form may
    // have another length.
    text = foundation::uppercased(characters.front()) + text.substr(characters.front().size());
  }
  text = collapseWhiteSpace(text);

  static constexpr std::pair<std::string_view, std::string_view> kReplacements[] = {
      {"\u2026", ", "}, {":", ","},       {"\u2014", "-"}, {"\u2013", "-"}, {" ,", ","},
      {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"}, {"\u2019", "'"},
  };
  for (const auto& [from, to] : kReplacements) foundation::replaceOccurrences(text, from, to);

  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Text that held nothing but spaces stays empty and gets no full stop.
  if (text.empty()) return text;

  static constexpr std::string_view kEndings[] = {".", "!", "?", "-", ","};
  const auto last = foundation::graphemeClusters(text);
  const bool ended = !last.empty() && std::find(std::begin(kEndings), std::end(kEndings),
                                                last.back()) != std::end(kEndings);
  if (!ended) text += ".";
  return text;
}

// Walks the text by grapheme cluster. Clusters that start no added token collect in `pending`,
// which is encoded as ordinary text once an added token or the end is reached.
std::vector<std::int64_t> ChatterboxNanoTokenizer::encode(std::string_view text) const {
  std::vector<std::int64_t> ids;
  const auto encodeText = [&](const std::string& pending) {
    for (const auto& match : splitRegex_->matches(pending)) encodeWord(match.text, ids);
  };

  const auto characters = foundation::graphemeClusters(text);
  std::string pending;
  for (std::size_t i = 0; i < characters.size();) {
    bool matched = false;
    for (const auto& token : addedTokens_) {
      // Cheap test on the first bytes before counting characters.
      if (token.content.empty() ||
          token.content.compare(0, characters[i].size(), characters[i]) != 0) {
        continue;
      }
      const auto length = foundation::graphemeCount(token.content);
      // A token longer than the remaining text cannot match, and the loop below would read past
      // the last cluster.
      if (i + length > characters.size()) continue;
      std::string candidate;
      for (std::size_t k = i; k < i + length; ++k) candidate += characters[k];
      if (candidate != token.content) continue;
      // The text before the token is encoded first, so the ids keep the order of the text.
      if (!pending.empty()) encodeText(pending);
      pending.clear();
      ids.push_back(token.id);
      i += length;
      matched = true;
      break;
    }
    // Either the match or this line moves `i` on; empty added tokens are passed over above, as
    // they would match without progress.
    if (!matched) pending += characters[i++];
  }
  if (!pending.empty()) encodeText(pending);
  return ids;
}

// Splits the piece into byte symbols, joins them by the merge ranks and appends the ids of the
// results.
void ChatterboxNanoTokenizer::encodeWord(std::string_view preToken,
                                         std::vector<std::int64_t>& ids) const {
  const auto symbols =
      byte_level_bpe::applyMerges(byte_level_bpe::byteSymbols(preToken), mergeRank_);
  for (const auto& symbol : symbols) {
    const auto found = vocab_.find(symbol);
    // A symbol missing from the vocabulary is dropped without an error or a substitute id, so a
    // piece may add fewer ids than it has symbols.
    if (found != vocab_.end()) ids.push_back(found->second);
  }
}

}  // namespace drovan
