#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace foundation {
class RegularExpression;
}

namespace drovan {

// The multilingual Chatterbox model's grapheme tokenizer: byte-pair encoding over the
// lowercased, NFKD-decomposed text's Unicode scalars, with a "[lang]" tag in front, blanks as
// "[SPACE]" and added tokens matched only at a "[". Loaded once from
// "tokenizer/grapheme_mtl_merged_expanded_v1.json"; immutable and shareable across threads.
//
// Loading throws ChatterboxError::malformedAsset for a file of the wrong shape; reading and
// JSON errors pass through. normalize() and encode() never fail.
class ChatterboxTokenizer {
 public:
  struct AddedToken {
    std::string content;
    std::int64_t id = 0;
  };

  explicit ChatterboxTokenizer(const std::filesystem::path& url);
  // Parses tokenizer JSON already in memory.
  static std::shared_ptr<ChatterboxTokenizer> fromJson(std::string_view json);
  ~ChatterboxTokenizer();

  // Throws malformedAsset for the first vocab, added-token or [UNK] id outside 0 ..< limit.
  void validateIds(std::int64_t limit) const;

  // Punctuation clean-up before encoding: capitalize a leading lowercase letter, collapse
  // white space, twelve fixed replacements, drop trailing blanks, end with punctuation.
  static std::string normalize(std::string_view text);
  std::vector<std::int64_t> encode(std::string_view text, std::string_view language) const;

  const std::unordered_map<std::string, std::int64_t>& vocab() const noexcept { return vocab_; }
  // Longest content first; equal lengths keep the file's order.
  const std::vector<AddedToken>& addedTokens() const noexcept { return addedTokens_; }
  std::int64_t unkId() const noexcept { return unkId_; }

 private:
  ChatterboxTokenizer() = default;
  void load(std::string_view json);
  std::vector<std::int64_t> encodeWord(std::string_view word) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::vector<AddedToken> addedTokens_;
  std::unordered_map<std::string, std::int64_t> mergeRank_;
  std::int64_t unkId_ = 1;
  std::unique_ptr<foundation::RegularExpression> splitRegex_;
};

}  // namespace drovan
