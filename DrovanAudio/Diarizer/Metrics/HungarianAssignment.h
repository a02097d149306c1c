#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace drovan {

// A minimum-cost one-to-one assignment of a size × size cost matrix stored row by row:
// entry r is the column given to row r. Shortest augmenting paths with potentials, in 64-bit
// integers; on ties the lowest column wins. Costs must stay far below 2^61 in magnitude.
// Throws DiarizerError.processingFailed when `costs` holds fewer than size × size values.
std::vector<int> hungarianAssignment(std::span<const std::int64_t> costs, std::size_t size);

}  // namespace drovan
