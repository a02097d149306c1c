#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace drovan {

// The id-to-piece vocabulary of the live recognizers, Canary and Cohere: a JSON object from
// decimal token ids to pieces ("▁" marks a word start), turned back into text. It only decodes.
//
// Immutable after construction; shared by reference between threads.
//
// Errors: the file's read error (foundation::FileError) or the JSON reader's error
// (foundation::JsonError) unchanged; ASRError.processingFailed naming the file when the top
// level is not an object of strings.
class Tokenizer {
 public:
  using Id = std::int64_t;

  explicit Tokenizer(const std::filesystem::path& vocabPath);

  // Pieces of `ids` joined, every "▁" a space, spaces and tabs (every Unicode space
  // separator, not line breaks) trimmed at both ends; ids without a piece add nothing.
  std::string decode(std::span<const int> ids) const;
  std::optional<std::string> piece(Id id) const;
  std::optional<std::string> rawToken(Id id) const { return piece(id); }
  // The file's object as read, and the id-to-piece map (keys that are not signed decimal
  // integers left out).
  const std::unordered_map<std::string, std::string>& vocab() const { return vocab_; }
  const std::unordered_map<Id, std::string>& vocabulary() const { return idToToken_; }

  // A signed decimal 64-bit integer: an optional sign and one or more ASCII digits; nullopt
  // for anything else, an overflow included.
  static std::optional<Id> parseTokenId(const std::string& key);
  // The pieces already concatenated, with every "▁" a space and the surrounding spaces
  // trimmed: the last two steps of decode().
  static std::string finishText(std::string joined);
  // "▁" (U+2581) in `piece` replaced by a space.
  static std::string spaced(const std::string& piece);
  // `text` without the space separators (and tabs) at both ends.
  static std::string trimmed(std::string_view text);

 private:
  std::unordered_map<std::string, std::string> vocab_;
  std::unordered_map<Id, std::string> idToToken_;
};

}  // namespace drovan
