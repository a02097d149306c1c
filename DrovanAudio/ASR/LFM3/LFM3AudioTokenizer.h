#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace foundation {
class RegularExpression;
}

namespace drovan {

// The LFM3 language model's byte-level BPE tokenizer, read from the pack's "tokenizer.json".
// Added tokens (the chat markers) are cut out literally, the text between them is split by
// the pre-tokenizer pattern, each piece's UTF-8 bytes become printable characters and ranked
// merges join them. Encoded pieces are remembered (up to 50 000 of them), so encode() mutates
// and one tokenizer serves one thread at a time; decode() only reads.
//
// Construction throws the read or JSON failure unchanged; LFM3AudioError::invalidModel
// "<file> is not a BPE tokenizer.json" for a file without a "model" object holding a "vocab"
// object of integers, and invalidModel naming the token for an id outside 32 bits; the regular
// expression engine's failure for a pattern that does not compile.
class LFM3AudioTokenizer {
 public:
  struct AddedToken {
    std::string content;
    std::int32_t id = 0;
  };
  static constexpr std::size_t cacheCapacity = 50000;
  // The pre-tokenizer pattern used when the file names none.
  static const std::string_view defaultPattern;

  explicit LFM3AudioTokenizer(const std::filesystem::path& tokenizerURL);
  ~LFM3AudioTokenizer();
  LFM3AudioTokenizer(const LFM3AudioTokenizer&) = delete;
  LFM3AudioTokenizer& operator=(const LFM3AudioTokenizer&) = delete;

  std::vector<std::int32_t> encode(std::string_view text);
  // Special ids are dropped when `skipSpecialTokens`; other added tokens come out literally;
  // bytes that do not form UTF-8 become U+FFFD.
  std::string decode(const std::vector<std::int32_t>& ids, bool skipSpecialTokens = true) const;

  // The steps of encode(), exposed for checking: pattern split, cache and merging of text
  // without added tokens; merging of one mapped piece; the byte mapping.
  void encodeOrdinaryText(std::string_view text, std::vector<std::int32_t>& into);
  std::vector<std::int32_t> bpe(const std::string& mapped) const;
  std::string byteLevelCharacters(std::string_view piece) const;

  // Longest content first; equal lengths keep the file's order.
  const std::vector<AddedToken>& added() const noexcept { return added_; }
  const std::unordered_set<std::int32_t>& specialIds() const noexcept { return specialIds_; }
  const std::string& pattern() const noexcept { return pattern_; }
  bool ignoreMerges() const noexcept { return ignoreMerges_; }
  std::size_t cacheSize() const noexcept { return cache_.size(); }

 private:
  std::unordered_map<std::string, std::int32_t> vocab_;
  std::unordered_map<std::int32_t, std::string> idToToken_;
  std::unordered_map<std::string, std::int64_t> ranks_;
  std::vector<AddedToken> added_;
  std::unordered_set<std::int32_t> addedIds_;
  std::unordered_set<std::int32_t> specialIds_;
  std::string pattern_;
  std::unique_ptr<foundation::RegularExpression> regex_;
  std::array<std::string, 256> byteToChar_;
  std::unordered_map<char32_t, std::uint8_t> charToByte_;
  bool ignoreMerges_ = false;
  std::unordered_map<std::string, std::vector<std::int32_t>> cache_;
};

}  // namespace drovan
