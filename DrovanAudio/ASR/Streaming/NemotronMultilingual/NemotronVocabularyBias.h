#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ASR/CustomVocabulary/CustomVocabularyTerm.h"

namespace drovan {

// Logit boosts that steer a transducer decode towards custom vocabulary terms. Terms and
// vocabulary pieces are compared lower-cased and NFC-composed; a term is matched piece by
// piece, word starts marked with "▁" (no marks for text that begins with a CJK character).
// Before each step the bias offers the tokens that begin a term (covering at least two
// characters of its first word) or continue one the recent tokens began, each with the
// term's weight (at most 6.0, else the default).
//
// Not thread-safe: one decode at a time.
class NemotronVocabularyBias {
 public:
  static constexpr float maxTermWeight = 6.0f;
  static constexpr float defaultTermWeight = 4.5f;

  struct Candidate {
    std::int64_t tokenId = 0;
    float boost = 0.0f;
    bool operator==(const Candidate&) const = default;
  };

  // Null when no term has a usable variant (at least 3 characters that are not white space,
  // 2 with a CJK character, and a weight above 0). Pieces in angle brackets are never offered.
  static std::unique_ptr<NemotronVocabularyBias> make(
      const std::vector<CustomVocabularyTerm>& terms,
      const std::map<std::int64_t, std::string>& vocabulary,
      float defaultWeight = defaultTermWeight);

  // Feeds one emitted token (ids without a piece change nothing).
  void observe(std::int64_t tokenId);
  // The boosted tokens for the next step (those that begin a term first, by token id).
  const std::vector<Candidate>& currentCandidates();
  // Forgets the emitted tokens.
  void reset();
  // The recent-token context, to put back what a failed decode observed.
  const std::u32string& context() const { return tail_; }
  void restoreContext(std::u32string context);

  // The scalar form of a variant: normalized, white space dropped, "▁" before each word
  // unless it begins with a CJK character.
  static std::u32string pieceForm(const std::string& variant);
  static bool containsCJKScalar(const std::u32string& scalars);

 private:
  struct Entry {
    std::u32string form;
    float boost = 0.0f;
  };
  struct TrieNode {
    std::map<char32_t, std::unique_ptr<TrieNode>> children;
    std::vector<std::size_t> entries;
  };
  NemotronVocabularyBias() = default;
  void addCandidates(const Entry& entry, std::size_t matched,
                     std::map<std::int64_t, float>& into) const;

  std::vector<Entry> entries_;
  TrieNode root_;
  std::vector<Candidate> freshStart_;  // by token id
  std::unordered_map<std::u32string, std::vector<std::int64_t>> idsByPiece_;
  std::unordered_map<std::int64_t, std::u32string> pieceById_;
  std::u32string tail_;
  std::size_t tailCap_ = 0;
  std::optional<std::vector<Candidate>> cached_;
};

}  // namespace drovan
