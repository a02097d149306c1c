/*
 * Tests the C entry point that clusters points by centroid linkage. For n points it writes n - 1
 * rows of four doubles: the two merged labels with the smaller first, the merge height and the
 * size of the new cluster. Points have labels 0 to n - 1, and the cluster made by row r gets label
 * n + r. The tests go from trees worked out by hand through status codes to reference trees read
 * from a fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "Diarizer/Clustering/CentroidLinkage.h"

namespace centroid_linkage_test {
namespace {

// Needs n of at least 1, because n - 1 is unsigned and would wrap at 0. The -7 fill is no possible
// label, height or size, so an unwritten row shows up in the comparisons.
std::vector<double> linkage(const std::vector<double>& data, std::uint64_t n, std::uint64_t dim) {
  std::vector<double> out(4 * (n - 1), -7.0);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), n, dim, out.data(), out.size()), 0);
  return out;
}

TEST(CentroidLinkage, HandCases) {
  // Two points.
  EXPECT_EQ(linkage({0, 0, 3, 4}, 2, 2), (std::vector<double>{0, 1, 5, 2}));
  // Collinear 0, 1, 3: (0, 1) at 1, then the centroid 0.5 joins 3 at 2.5.
  EXPECT_EQ(linkage({0, 1, 3}, 3, 1), (std::vector<double>{0, 1, 1, 2, 2, 3, 2.5, 3}));
  // Identical vectors: distance 0, lower labels first.
  EXPECT_EQ(linkage({1, 1, 1}, 3, 1), (std::vector<double>{0, 1, 0, 2, 2, 3, 0, 3}));
}

// Points 0 and 1 merge first at 2, since the third point is sqrt(1 + 3.24) = 2.06 from both. Their
// centroid (1, 0) is then 1.8 from it. Rows stay in merge order and are not sorted by height.
TEST(CentroidLinkage, CentroidInversionsKeepMergeOrder) {
  // An equilateral-like triple: the merged centroid is closer to the third point than the
  // first merge distance.
  const std::vector<double> points = {0, 0, 2, 0, 1, 1.8};
  const auto rows = linkage(points, 3, 2);
  EXPECT_EQ(rows[0], 0);
  EXPECT_EQ(rows[1], 1);
  EXPECT_DOUBLE_EQ(rows[2], 2.0);
  EXPECT_DOUBLE_EQ(rows[6], 1.8);  // below the first height
}

TEST(CentroidLinkage, Statuses) {
  const std::vector<double> data = {0, 1, 2, 3};
  std::vector<double> out(12, -1.0);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(nullptr, 2, 2, out.data(), 12), 1);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 2, 2, nullptr, 12), 1);
  // Zero points succeed even with dimension 0, while a single point with dimension 0 is refused.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 0, 0, out.data(), 0), 0);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 1, 0, out.data(), 12), 1);
  // data holds four values and out twelve, so the size limit has to be checked before any point is
  // read and before the output length.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 1ull << 31, 1, out.data(), 12), 2);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 4, 1ull << 31, out.data(), 12), 2);
  // Four points need 4 × 3 = 12 doubles, so 11 are too few. One point needs none.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 4, 1, out.data(), 11), 3);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(data.data(), 1, 4, out.data(), 0), 0);
  std::vector<double> withNan = {0, 1, std::nan(""), 3};
  EXPECT_EQ(fastcluster_compute_centroid_linkage(withNan.data(), 4, 1, out.data(), 12), 5);
  EXPECT_TRUE(std::isnan(withNan[2]));
  EXPECT_EQ(out, std::vector<double>(12, -1.0));  // untouched on failure
}

// Random unit vectors against the clusters and heights scipy's centroid linkage finds;
// tests/fixtures/diarizer/make_linkage.py wrote them.
TEST(CentroidLinkage, MatchesTheReferenceTreesOnRandomPoints) {
  std::ifstream in(std::string(DROVAN_SOURCE_DIR) + "/tests/fixtures/diarizer/linkage.txt");
  ASSERT_TRUE(in);
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    std::istringstream header(line);
    std::string word;
    std::uint64_t n = 0, dim = 0;
    header >> word >> n >> dim;
    ASSERT_EQ(word, "case");
    std::vector<double> points(n * dim);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::getline(in, line);
      std::istringstream values(line);
      for (std::uint64_t d = 0; d < dim; ++d) values >> points[i * dim + d];
    }
    // Keyed by the points in a cluster instead of by label, so the reference may number or order
    // its merges differently. The lookup uses sorted members, so the fixture has to list them in
    // ascending order.
    std::map<std::vector<int>, double> expected;
    // Written as r + 1 < n because n - 1 would wrap for an unsigned n of 0.
    for (std::uint64_t r = 0; r + 1 < n; ++r) {
      std::getline(in, line);
      std::istringstream values(line);
      double height = 0;
      values >> height;
      std::vector<int> members;
      for (int m; values >> m;) members.push_back(m);
      expected[members] = height;
    }
    const auto rows = linkage(points, n, dim);
    // Indexed by cluster label: the first n entries are single points, and the push at the end of
    // row r lands at index n + r, the label later rows use for that cluster.
    std::vector<std::vector<int>> members(n);
    for (std::uint64_t i = 0; i < n; ++i) members[i] = {static_cast<int>(i)};
    for (std::uint64_t r = 0; r + 1 < n; ++r) {
      // merged is a copy, because the entry for its label must stay intact. other is a reference
      // into members, so it has to be used up before the push_back below, which may reallocate.
      auto merged = members[static_cast<std::size_t>(rows[4 * r])];
      const auto& other = members[static_cast<std::size_t>(rows[4 * r + 1])];
      merged.insert(merged.end(), other.begin(), other.end());
      std::sort(merged.begin(), merged.end());
      EXPECT_EQ(rows[4 * r + 3], static_cast<double>(merged.size()));
      const auto it = expected.find(merged);
      ASSERT_NE(it, expected.end()) << "case " << cases << " row " << r;
      EXPECT_NEAR(rows[4 * r + 2], it->second, 1e-12) << "case " << cases << " row " << r;
      members.push_back(std::move(merged));
    }
    ++cases;
  }
  // Without this count, an empty or shortened fixture would pass unnoticed.
  EXPECT_EQ(cases, 5);
}

}  // namespace
}  // namespace centroid_linkage_test
