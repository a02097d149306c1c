#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ASR/CustomVocabulary/CustomVocabularyTerm.h"

namespace drovan {

// Indexes vocabulary terms by the edit distance between their lower-cased texts (over
// grapheme clusters, canonically equivalent clusters equal), so that the terms near a word
// are found without comparing it with every term. Duplicate keys are all kept. A plain,
// immutable value; search from any thread.
class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;
    std::int64_t distance;
  };

  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  // Every term whose key lies within `maxDistance` of the lower-cased query, each once, in no
  // particular order. A negative bound finds nothing.
  std::vector<SearchResult> search(std::string_view query, std::int64_t maxDistance) const;

  bool isEmpty() const noexcept { return nodes_.empty(); }
  std::int64_t count() const noexcept { return termCount_; }

 private:
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    std::vector<std::string> clusters;                           // NFC grapheme clusters of the key
    std::vector<std::pair<std::int64_t, std::size_t>> children;  // (distance label, node)
  };
  void insert(const CustomVocabularyTerm& term);

  std::vector<Node> nodes_;  // nodes_[0] is the root
  std::int64_t termCount_ = 0;
};

}  // namespace drovan
