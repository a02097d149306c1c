#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Error.h"

namespace drovan {

// Encodes terms and phrases into the token ids of a byte-pair-encoding vocabulary read from a
// "tokenizer.json" (only the BPE vocabulary, the merge list and the added tokens are used).
// Text is lower-cased, NFKC-composed and its spaces written as the word-boundary mark "▁"
// before it is split into grapheme clusters and merged by rank.
//
// Immutable once loaded: share it by pointer and encode from any thread.
class BpeTokenizer {
 public:
  class Error : public platform::Error {
   public:
    enum class Case { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
    static constexpr const char* errorDomain = "DrovanAudio.BpeTokenizer.Error";
    static Error fileNotFound(const std::filesystem::path& file);
    static Error invalidJSON(const std::string& detail);
    static Error missingField(const std::string& field);
    static Error unsupportedTokenizerType(const std::string& type);
    Case errorCase() const noexcept { return case_; }

   private:
    Error(Case c, std::string description);
    Case case_;
  };

  // Reads "tokenizer.json" in `folder`. Throws Error, or the file and JSON readers' errors.
  static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

  // `addSpecialTokens` has no effect: no special token is ever added.
  std::vector<int> encode(std::string_view text, bool addSpecialTokens,
                          bool prependWordBoundary) const;

  // The text as it is split into symbols: lower-cased, NFKC, spaces as "▁", and one "▁" in
  // front when asked for.
  static std::string normalizedText(std::string_view text, bool prependWordBoundary);

  const std::unordered_map<std::string, int>& vocab() const noexcept { return vocab_; }
  const std::vector<std::pair<std::string, std::string>>& merges() const noexcept {
    return merges_;
  }
  const std::unordered_map<std::string, int>& addedTokens() const noexcept { return addedTokens_; }

 private:
  BpeTokenizer() = default;
  void indexMerges();
  int idOf(const std::string& symbol) const;
  std::vector<std::string> applyMerges(std::vector<std::string> symbols) const;

  std::unordered_map<std::string, int> vocab_;
  std::vector<std::pair<std::string, std::string>> merges_;
  std::unordered_map<std::string, int> addedTokens_;
  // The first rank of each pair, keyed by pairKey(left, right).
  std::unordered_map<std::string, std::size_t> ranks_;
};

}  // namespace drovan
