#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace drovan {

// Phoneme text to the token ids of the LuxTTS text encoder, from the model's "tokens.txt"
// (one "token<TAB>id" per line). An immutable value: share it between threads freely.
// Reading fails with LuxTtsError::tokenizerFailed; mapping never fails, unknown symbols are
// dropped (tokenIds(phonemes) logs them once per call).
class LuxTtsTokenizer {
 public:
  explicit LuxTtsTokenizer(const std::filesystem::path& tokensFileURL);
  // The same reading and checks over the file's text already in memory.
  static LuxTtsTokenizer parse(std::string_view text);

  // One id per Unicode scalar that is itself a token; multi-scalar tokens never match here.
  std::vector<std::int64_t> tokenIds(std::string_view phonemes) const;
  // One id per string in the vocabulary, in order; the others are left out silently.
  std::vector<std::int64_t> tokenIds(const std::vector<std::string>& tokens) const;

  const std::unordered_map<std::string, std::int64_t>& tokenToId() const noexcept {
    return tokenToId_;
  }
  std::int64_t padId() const noexcept { return padId_; }
  std::size_t vocabSize() const noexcept { return tokenToId_.size(); }

 private:
  LuxTtsTokenizer() = default;
  std::unordered_map<std::string, std::int64_t> tokenToId_;
  std::int64_t padId_ = 0;
};

}  // namespace drovan
