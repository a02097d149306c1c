/*
 * Checks lookup of terms within an edit distance, first on five hand-picked terms and then against
 * a brute-force scan of a system word list. Result lists are compared as multisets of text and
 * distance, so the order of the hits does not matter but a missing or repeated hit does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "ASR/CustomVocabulary/BKTree.h"
#include "Shared/Utils/StringUtils.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

// A multiset, since a plain set would hide a term that is returned twice.
std::multiset<std::pair<std::string, std::int64_t>> found(
    const std::vector<BKTree::SearchResult>& results) {
  std::multiset<std::pair<std::string, std::int64_t>> set;
  for (const auto& r : results) set.emplace(r.term.text, r.distance);
  return set;
}

TEST(BKTreeTest, EdgeCases) {
  BKTree empty({});
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.count(), 0);
  EXPECT_TRUE(empty.search("anything", 3).empty());

  BKTree tree({CustomVocabularyTerm("Kafka"), CustomVocabularyTerm("kafka"),
               CustomVocabularyTerm("Kafke"), CustomVocabularyTerm("Café"),
               CustomVocabularyTerm("Postgres")});
  EXPECT_FALSE(tree.isEmpty());
  EXPECT_EQ(tree.count(), 5);
  using Found = std::multiset<std::pair<std::string, std::int64_t>>;
  // Terms that differ only in case are separate entries, both at distance 0 from the query;
  // "Kafke" needs bound 1.
  EXPECT_EQ(found(tree.search("KAFKA", 0)), (Found{{"Kafka", 0}, {"kafka", 0}}));
  EXPECT_EQ(found(tree.search("KAFKA", 1)), (Found{{"Kafka", 0}, {"kafka", 0}, {"Kafke", 1}}));
  // A negative bound finds nothing, not even an exact match.
  EXPECT_TRUE(tree.search("kafka", -1).empty());
  // A decomposed query is the same character as the precomposed key.
  EXPECT_EQ(found(tree.search("CAFE\u0301", 0)), (Found{{"Café", 0}}));
  // "postgre" lacks only the final "s", one edit, so bound 1 reaches the term.
  auto hit = tree.search("postgre", 1);
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].normalizedText, "postgres");
}

// Every search over a real word list equals a linear scan with the same distance.
TEST(BKTreeTest, MatchesALinearScanOverTheWordList) {
  const std::filesystem::path list = "/usr/share/dict/american-english";
  ASSERT_TRUE(std::filesystem::exists(list)) << "install wamerican (scripts/setup.sh)";
  std::ifstream in(list);
  std::vector<CustomVocabularyTerm> terms;
  std::string word;
  for (int i = 0; std::getline(in, word); ++i) {
    if (i % 6 == 0) terms.emplace_back(word);
  }
  ASSERT_GT(terms.size(), 15000u);
  BKTree tree(terms);
  const std::vector<std::string> queries = {
      "Kafka",     "postgress", "Ångstrom",   "zebra", "qu", "Appalachian",
      "xylophone", "the",       "Mississipi", "açaí",  "",   "counterrevolutionary"};
  for (const auto& query : queries) {
    // The scan lowercases the query and reads the lowercased terms, because the tree ignores case.
    const std::string lowered = foundation::lowercased(query);
    std::vector<std::int64_t> distances;
    for (const auto& term : terms) {
      distances.push_back(static_cast<std::int64_t>(
          StringUtils::levenshteinDistance(std::string_view(lowered), term.textLowercased)));
    }
    // The distances do not depend on the bound, so one scan serves all four. For the empty query a
    // term's distance is its own length, so only the shortest terms match.
    for (std::int64_t bound = 0; bound <= 3; ++bound) {
      std::multiset<std::pair<std::string, std::int64_t>> expected;
      for (std::size_t i = 0; i < terms.size(); ++i) {
        if (distances[i] <= bound) expected.emplace(terms[i].text, distances[i]);
      }
      EXPECT_EQ(found(tree.search(query, bound)), expected) << query << " within " << bound;
    }
  }
}

}  // namespace
}  // namespace drovan
