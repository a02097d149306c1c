#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace foundation {
class RegularExpression;
}

namespace drovan {

// The Chatterbox Nano model's byte-level BPE tokenizer (the GPT-2 kind): text is cut into
// pre-tokens by the GPT-2 split pattern, each pre-token's UTF-8 bytes become the byte table's
// characters, and ranked merges join them. Added tokens are matched at every position.
// Immutable after loading; shareable across threads.
//
// Loading throws ChatterboxError::malformedAsset for a JSON file of the wrong shape (naming
// the file); reading and JSON errors pass through. normalize() and encode() never fail.
class ChatterboxNanoTokenizer {
 public:
  struct AddedToken {
    std::string content;
    std::int64_t id = 0;
  };

  ChatterboxNanoTokenizer(const std::filesystem::path& vocab, const std::filesystem::path& merges,
                          const std::filesystem::path& addedTokens);
  // The three files' contents already in memory, named as "vocab.json", "merges.txt" and
  // "added_tokens.json" in messages.
  static std::shared_ptr<ChatterboxNanoTokenizer> fromContents(std::string_view vocab,
                                                               std::string_view merges,
                                                               std::string_view addedTokens);
  ~ChatterboxNanoTokenizer();
  ChatterboxNanoTokenizer(const ChatterboxNanoTokenizer&) = delete;
  ChatterboxNanoTokenizer& operator=(const ChatterboxNanoTokenizer&) = delete;

  // Throws malformedAsset for the first vocab id, then added-token id, outside 0 ..< limit.
  void validateIds(std::int64_t limit) const;

  // Clean-up before encoding: capitalize a leading lowercase letter, collapse white space,
  // nine fixed replacements, drop trailing blanks, end with ". ! ? - ," (a "." is added).
  static std::string normalize(std::string_view text);
  std::vector<std::int64_t> encode(std::string_view text) const;

  const std::unordered_map<std::string, std::int64_t>& vocab() const noexcept { return vocab_; }
  // Longest content first; equal lengths keep the file's order.
  const std::vector<AddedToken>& addedTokens() const noexcept { return addedTokens_; }
  std::size_t mergeCount() const noexcept { return mergeRank_.size(); }

 private:
  ChatterboxNanoTokenizer();
  void load(std::string_view vocab, std::string_view vocabName, std::string_view merges,
            std::string_view addedTokens, std::string_view addedName);
  void encodeWord(std::string_view preToken, std::vector<std::int64_t>& ids) const;

  std::unordered_map<std::string, std::int64_t> vocab_;
  std::vector<AddedToken> addedTokens_;
  std::unordered_map<std::string, std::int64_t> mergeRank_;
  std::unique_ptr<foundation::RegularExpression> splitRegex_;
};

}  // namespace drovan
