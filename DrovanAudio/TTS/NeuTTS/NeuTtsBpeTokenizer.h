#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TTS/Shared/ByteLevelBpe.h"
#include "platform/Error.h"

namespace foundation {
class RegularExpression;
}

namespace drovan {

// The NeuTTS-2E language model's tokenizer: our own reader of the byte-level BPE
// "tokenizer.json" (the vocabulary, the merges as strings or two-string arrays, the added
// tokens and the pre-tokenizer's split pattern; nothing else of the file is read). Text is
// cut into the pattern's matches, each match's UTF-8 bytes become the byte table's symbols,
// ranked merges join them and the vocabulary gives the ids.
//
// Added tokens are never matched inside the text: a special token written in the input is
// encoded as ordinary text. They are only reached through tokenId().
//
// Built once per model load and immutable after, so any number of threads may share it.
// Construction throws the file's read error, foundation::JsonError for text that is not JSON,
// TokenizerError for a file of the wrong shape and foundation::RegularExpressionError for a
// split pattern that does not compile. encode() and tokenId() never fail.
class NeuTtsBpeTokenizer {
 public:
  class TokenizerError : public platform::Error {
   public:
    enum class Kind { malformedTokenizerJson };
    // "Malformed tokenizer.json: <detail>".
    static TokenizerError malformedTokenizerJson(const std::string& detail);
    Kind errorCase() const noexcept { return Kind::malformedTokenizerJson; }
    const std::string& detail() const noexcept { return detail_; }

   private:
    explicit TokenizerError(std::string detail);
    std::string detail_;
  };

  // The split pattern used when the file names none.
  static constexpr std::string_view builtInSplitPattern =
      "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| "
      "?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

  explicit NeuTtsBpeTokenizer(const std::filesystem::path& url);
  // The same from the file's text already in memory.
  static std::shared_ptr<const NeuTtsBpeTokenizer> fromJson(std::string_view json);
  ~NeuTtsBpeTokenizer();
  NeuTtsBpeTokenizer(const NeuTtsBpeTokenizer&) = delete;
  NeuTtsBpeTokenizer& operator=(const NeuTtsBpeTokenizer&) = delete;

  // The ids of every piece of `text`; symbols missing from the vocabulary are skipped.
  std::vector<std::int64_t> encode(std::string_view text) const;
  // The id of an added token with this text, else of the vocabulary entry, else nothing.
  std::optional<std::int64_t> tokenId(std::string_view token) const;

  const std::unordered_map<std::string, std::int64_t>& vocab() const noexcept { return vocab_; }
  const std::unordered_map<std::string, std::int64_t>& addedTokens() const noexcept {
    return addedTokens_;
  }
  const byte_level_bpe::MergeRanks& mergeRank() const noexcept { return mergeRank_; }
  const std::string& splitPattern() const noexcept;

 private:
  NeuTtsBpeTokenizer();
  void load(std::string_view json);

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::unordered_map<std::string, std::int64_t> addedTokens_;
  byte_level_bpe::MergeRanks mergeRank_;
  std::unique_ptr<foundation::RegularExpression> splitRegex_;
};

}  // namespace drovan
