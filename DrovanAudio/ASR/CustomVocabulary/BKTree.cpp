/*
 * Finds the terms within a given edit distance of a query, using a tree whose edges carry
 * distances so that subtrees which cannot match are skipped. The constructor inserts the terms one
 * by one into a flat vector where children are indices, and search walks it from node 0, the first
 * term. Both sides measure over the same normalized clusters, which keeps edge labels and query
 * distances comparable.
 */
#include "ASR/CustomVocabulary/BKTree.h"

#include <algorithm>

#include "Shared/Utils/StringUtils.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

std::vector<std::string> comparableClusters(std::string_view text) {
  std::vector<std::string> clusters = foundation::graphemeClusters(text);
  // Composed and decomposed spellings of one letter become equal here, so they add no distance.
  for (auto& cluster : clusters) cluster = foundation::nfc(cluster);
  return clusters;
}

std::int64_t distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return static_cast<std::int64_t>(StringUtils::levenshteinDistance(a, b));
}

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) {
  nodes_.reserve(terms.size());
  for (const auto& term : terms) insert(term);
  termCount_ = static_cast<std::int64_t>(terms.size());
}

// Inserting one by one in input order gives the same tree as building from distance
// buckets: each term descends along the labels of its distances until a label is free.
void BKTree::insert(const CustomVocabularyTerm& term) {
  Node node{term, term.textLowercased, comparableClusters(term.textLowercased), {}};
  if (nodes_.empty()) {
    nodes_.push_back(std::move(node));
    return;
  }
  std::size_t current = 0;
  for (;;) {
    const std::int64_t d = distance(node.clusters, nodes_[current].clusters);
    auto& children = nodes_[current].children;
    auto child = std::find_if(children.begin(), children.end(),
                              [d](const auto& entry) { return entry.first == d; });
    if (child == children.end()) {
      // The index must be taken before the push, when size() is still the new node's position.
      // Equal texts have distance 0 and chain under that label, so duplicates are kept.
      children.emplace_back(d, nodes_.size());
      nodes_.push_back(std::move(node));
      return;
    }
    current = child->second;
  }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query,
                                                 std::int64_t maxDistance) const {
  std::vector<SearchResult> results;
  if (nodes_.empty() || maxDistance < 0) return results;
  const std::vector<std::string> key = comparableClusters(foundation::lowercased(query));
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    stack.pop_back();
    const std::int64_t d = distance(key, node.clusters);
    if (d <= maxDistance) results.push_back({node.term, node.normalizedText, d});
    // By the triangle inequality, a match below this node has a label within maxDistance of d.
    // With d = 3 and maxDistance = 1, only labels 2 to 4 are followed.
    const std::int64_t low = std::max<std::int64_t>(d - maxDistance, 0);
    const std::int64_t high = d + maxDistance;
    for (const auto& [label, child] : node.children) {
      if (label >= low && label <= high) stack.push_back(child);
    }
  }
  // Matches come in traversal order, not sorted by distance.
  return results;
}

}  // namespace drovan
