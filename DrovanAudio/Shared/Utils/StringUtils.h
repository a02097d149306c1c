#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace drovan {

struct StringUtils {
  // Edit distance with unit costs over user-perceived characters (extended grapheme
  // clusters); canonically equivalent characters are equal ("e" + U+0301 == "é").
  static std::size_t levenshteinDistance(std::string_view a, std::string_view b);

  // Edit distance with unit costs over any elements with equality.
  template <typename T>
  static std::size_t levenshteinDistance(std::span<const T> a, std::span<const T> b) {
    return levenshtein(a.size(), b.size(),
                       [&](std::size_t i, std::size_t j) { return a[i] == b[j]; });
  }
  template <typename T>
  static std::size_t levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
    return levenshteinDistance(std::span<const T>(a), std::span<const T>(b));
  }

 private:
  // Two rows of the table are enough for the distance itself.
  template <typename Equal>
  static std::size_t levenshtein(std::size_t m, std::size_t n, Equal equal) {
    if (m == 0) return n;
    if (n == 0) return m;
    std::vector<std::size_t> previous(n + 1), current(n + 1);
    for (std::size_t j = 0; j <= n; ++j) previous[j] = j;
    for (std::size_t i = 1; i <= m; ++i) {
      current[0] = i;
      for (std::size_t j = 1; j <= n; ++j) {
        const std::size_t cost = equal(i - 1, j - 1) ? 0 : 1;
        current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      }
      std::swap(previous, current);
    }
    return previous[n];
  }
};

}  // namespace drovan
