#include "Shared/Utils/StringUtils.h"

#include <string>

#include "foundation/Unicode.h"

namespace drovan {

std::size_t StringUtils::levenshteinDistance(std::string_view a, std::string_view b) {
  // Compare clusters in one normal form, so canonical equivalence is plain equality.
  std::vector<std::string> left = foundation::graphemeClusters(a);
  std::vector<std::string> right = foundation::graphemeClusters(b);
  for (auto& cluster : left) cluster = foundation::nfc(cluster);
  for (auto& cluster : right) cluster = foundation::nfc(cluster);
  return levenshteinDistance(left, right);
}

}  // namespace drovan
