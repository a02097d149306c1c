#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"

namespace drovan {

// Character-level tokenizer of the polyphone model's Chinese BERT: one token per character,
// framed by [CLS] and [SEP] and padded to a fixed length. No word pieces, no lower-casing, no
// normalization. Immutable once built.
class MandarinBertTokenizer {
 public:
  class LoadError : public platform::Error {
   public:
    enum class Kind { missingSpecialToken, emptyVocab };
    static LoadError missingSpecialToken(const std::string& token);
    static LoadError emptyVocab(const std::filesystem::path& url);
    Kind errorCase() const noexcept { return kind_; }

   private:
    LoadError(Kind kind, std::string description);
    Kind kind_;
  };

  struct Encoded {
    std::vector<std::int32_t> inputIds;
    std::vector<std::int32_t> attentionMask;
    std::vector<std::int32_t> tokenTypeIds;
    std::vector<int> tokenPositionForChar;
    bool operator==(const Encoded&) const = default;
  };

  static constexpr int defaultMaxLength = 512;

  // Throws LoadError when one of [CLS], [SEP], [PAD], [UNK] is missing.
  explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocab);
  // "vocab.txt": one token per line, its id the 0-based line number. File and UTF-8 errors
  // pass through as FileError.
  static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);

  // Tokenizes one sentence of characters (grapheme clusters) into exactly maxLength entries.
  // A maxLength below 2 throws KokoroAneError (inputProcessingFailed).
  Encoded encode(const std::vector<std::string>& chars, int maxLength) const;

  const std::unordered_map<std::string, std::int32_t>& vocab() const noexcept { return vocab_; }
  std::int32_t clsId() const noexcept { return clsId_; }
  std::int32_t sepId() const noexcept { return sepId_; }
  std::int32_t padId() const noexcept { return padId_; }
  std::int32_t unkId() const noexcept { return unkId_; }

 private:
  std::unordered_map<std::string, std::int32_t> vocab_;
  std::int32_t clsId_ = 0;
  std::int32_t sepId_ = 0;
  std::int32_t padId_ = 0;
  std::int32_t unkId_ = 0;
};

}  // namespace drovan
