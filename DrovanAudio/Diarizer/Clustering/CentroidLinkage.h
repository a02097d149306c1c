#pragma once

#include <cstdint>

// The complete centroid-linkage tree of N vectors of `dim` doubles (row-major in `data`):
// N − 1 rows of (smaller label, larger label, centroid distance, cluster size) written to
// `out` in merge order; the cluster made by merge s gets label N + s. Distances are computed
// on the fly (no N × N matrix). Status: 0 success (N < 2 writes nothing), 1 null pointer or
// dim 0, 2 N or dim of 2^31 or more, 3 `out_len` below 4(N − 1), 4 out of memory, 5 a NaN
// distance or another failure inside, 255 anything else. `out` is written only on success.
// Reentrant.
extern "C" std::int32_t fastcluster_compute_centroid_linkage(const double* data, std::uint64_t N,
                                                             std::uint64_t dim, double* out,
                                                             std::uint64_t out_len);
