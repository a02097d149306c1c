#include "Diarizer/Clustering/CentroidLinkage.h"

#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <vector>

namespace {

// Raised when a distance is NaN; becomes status 5 at the boundary.
struct nan_error {};

using Label = std::int32_t;

// Distances are evaluated this many at a time. Each one is still its own chain of fused
// multiply-adds in component order (so every value is exactly the one-at-a-time result), but
// the chains are independent: the processor overlaps them, and vector instructions run
// several at once, instead of waiting on each addition's latency, which otherwise bounds
// the whole routine.
constexpr std::size_t kLanes = 16;
// A scan measures a block of kLanes labels as a whole when at least this many of them are
// wanted; sparser groups are gathered label by label.
constexpr std::size_t kDenseBlock = 8;

// Built for FMA and plain x86-64, the loader picking one at start; a ThreadSanitizer build keeps
// the plain one, as that pick runs before the sanitizer's runtime is ready (std::fma rounds
// the same either way).
#if defined(__SANITIZE_THREAD__)
#define DISTANCE_CLONES
#else
#define DISTANCE_CLONES __attribute__((target_clones("fma", "default")))
#endif

// The squared distances from `u` to the kLanes vectors of `v`. On processors with FMA
// instructions the fused multiply-adds are inlined instead of going through the library call.
DISTANCE_CLONES void fusedSquaredDistances(const double* u, const double* const* v, std::size_t dim,
                                           double* out) {
  double sum[kLanes] = {};
  for (std::size_t c = 0; c < dim; ++c) {
    const double uc = u[c];
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double d = uc - v[l][c];
      sum[l] = std::fma(d, d, sum[l]);
    }
  }
  for (std::size_t l = 0; l < kLanes; ++l) out[l] = sum[l];
}

// The same for the kLanes vectors of one block, stored component by component (the c-th
// values of the block's vectors side by side), which the vector units load directly.
DISTANCE_CLONES void fusedSquaredDistancesToBlock(const double* u, const double* block,
                                                  std::size_t dim, double* out) {
  double sum[kLanes] = {};
  for (std::size_t c = 0; c < dim; ++c) {
    const double uc = u[c];
    const double* v = block + c * kLanes;
    for (std::size_t l = 0; l < kLanes; ++l) {
      const double d = uc - v[l];
      sum[l] = std::fma(d, d, sum[l]);
    }
  }
  for (std::size_t l = 0; l < kLanes; ++l) out[l] = sum[l];
}

class CentroidLinkage {
 public:
  CentroidLinkage(const double* data, Label n, std::size_t dim)
      : data_(data),
        n_(n),
        dim_(dim),
        centroids_(static_cast<std::size_t>(n - 1) * dim, 0.0),
        blocks_((static_cast<std::size_t>(2 * n - 1) + kLanes - 1) / kLanes * kLanes * dim, 0.0),
        storedLabel_(static_cast<std::size_t>(2 * n - 1), 0),
        members_(static_cast<std::size_t>(2 * n - 1), 0),
        candidate_(static_cast<std::size_t>(2 * n - 2), 0),
        candidateDistance_(static_cast<std::size_t>(2 * n - 2),
                           std::numeric_limits<double>::infinity()),
        successor_(static_cast<std::size_t>(2 * n), 0),
        predecessor_(static_cast<std::size_t>(2 * n), 0),
        heap_(static_cast<std::size_t>(n - 1)),
        position_(static_cast<std::size_t>(2 * n - 2), -1) {
    for (Label i = 0; i < n; ++i) members_[static_cast<std::size_t>(i)] = 1;
    for (Label i = 0; i + 1 < 2 * n; ++i) {
      successor_[static_cast<std::size_t>(i)] = i + 1;
      predecessor_[static_cast<std::size_t>(i + 1)] = i;
    }
    merges_.reserve(static_cast<std::size_t>(n - 1));
    for (Label i = 0; i < n; ++i) store(i);
  }

  void run(double* out) {
    // Initial candidates among the lower labels.
    for (Label i = 1; i < n_; ++i) {
      Nearest nearest;
      for (Label j = 0; j < i; ++j) nearest.offer(*this, i, j, static_cast<std::size_t>(j));
      nearest.finish(*this, i);
    }
    size_ = n_ - 1;
    for (Label p = 0; p < size_; ++p) {
      heap_[static_cast<std::size_t>(p)] = p + 1;
      position_[static_cast<std::size_t>(p + 1)] = p;
    }
    for (Label p = size_ / 2 - 1; p >= 0; --p) siftDown(p);

    for (Label s = 0; s < n_ - 1; ++s) {
      const Label k = n_ + s;
      Label x = heap_[0];
      while (!isActive(candidate_[static_cast<std::size_t>(x)])) {
        nearestBelow(x);
        siftDown(position_[static_cast<std::size_t>(x)]);
        x = heap_[0];
      }
      const Label y = candidate_[static_cast<std::size_t>(x)];
      deactivate(x);
      deactivate(y);
      merges_.push_back({x, y, candidateDistance_[static_cast<std::size_t>(x)]});
      if (k == 2 * n_ - 2) break;

      double* centroid = &centroids_[static_cast<std::size_t>(s) * dim_];
      const double* cx = vector(x);
      const double* cy = vector(y);
      const double nx = members_[static_cast<std::size_t>(x)];
      const double ny = members_[static_cast<std::size_t>(y)];
      for (std::size_t c = 0; c < dim_; ++c)
        centroid[c] = std::fma(cx[c], nx, cy[c] * ny) / (nx + ny);
      store(k);
      members_[static_cast<std::size_t>(k)] =
          members_[static_cast<std::size_t>(x)] + members_[static_cast<std::size_t>(y)];
      nearestBelow(k);
      if (y < start_) {
        remove(start_);
      } else {
        remove(y);
      }
      replace(x, k, candidateDistance_[static_cast<std::size_t>(k)]);
    }

    // Rows: labels in order, distances, cluster sizes.
    for (std::size_t s = 0; s < merges_.size(); ++s) {
      const auto& m = merges_[s];
      const Label low = std::min(m.first, m.second);
      const Label high = std::max(m.first, m.second);
      double* row = out + 4 * s;
      row[0] = low;
      row[1] = high;
      row[2] = std::sqrt(m.distance);
      row[3] = sizeOf(low, out) + sizeOf(high, out);
    }
  }

 private:
  struct Merge {
    Label first, second;
    double distance;
  };

  // Appends a label's vector to the store, into its block component by component.
  void store(Label label) {
    const std::size_t position = stored_++;
    storedLabel_[position] = label;
    writeToBlock(position, vector(label));
  }
  void writeToBlock(std::size_t position, const double* v) {
    double* block = &blocks_[position / kLanes * kLanes * dim_];
    for (std::size_t c = 0; c < dim_; ++c) block[c * kLanes + position % kLanes] = v[c];
  }
  // Once half of the stored vectors belong to merged labels, the active ones move to the
  // front, in label order, so that scans keep meeting full blocks.
  void compactStoreIfSparse() {
    if (2 * removedFromStore_ <= stored_) return;
    std::size_t kept = 0;
    for (std::size_t p = 0; p < stored_; ++p) {
      const Label label = storedLabel_[p];
      if (!isActive(label)) continue;
      storedLabel_[kept] = label;
      writeToBlock(kept, vector(label));
      ++kept;
    }
    stored_ = kept;
    removedFromStore_ = 0;
  }

  const double* vector(Label label) const {
    if (label < n_) return data_ + static_cast<std::size_t>(label) * dim_;
    return &centroids_[static_cast<std::size_t>(label - n_) * dim_];
  }

  double sizeOf(Label label, const double* out) const {
    return label < n_ ? 1.0 : out[4 * static_cast<std::size_t>(label - n_) + 3];
  }

  bool isActive(Label label) const { return successor_[static_cast<std::size_t>(label)] != 0; }

  void deactivate(Label label) {
    const auto l = static_cast<std::size_t>(label);
    if (label == start_) {
      start_ = successor_[l];
    } else {
      const Label p = predecessor_[l];
      const Label nx = successor_[l];
      successor_[static_cast<std::size_t>(p)] = nx;
      predecessor_[static_cast<std::size_t>(nx)] = p;
    }
    successor_[l] = 0;
    ++removedFromStore_;
  }

  // The exact nearest active label below `label`; earlier labels win ties.
  void nearestBelow(Label label) {
    compactStoreIfSparse();
    Nearest nearest;
    for (std::size_t p = 0; p < stored_ && storedLabel_[p] < label; ++p) {
      if (isActive(storedLabel_[p])) nearest.offer(*this, label, storedLabel_[p], p);
    }
    nearest.finish(*this, label);
  }

  // A scan for the nearest of a sequence of labels, given with their store positions:
  // offered labels are measured kLanes at a time and compared in the order offered; the
  // first one is the initial choice and a later one replaces it only when strictly closer.
  // `finish` stores the candidate of `label`.
  class Nearest {
   public:
    void offer(const CentroidLinkage& linkage, Label label, Label j, std::size_t position) {
      // A block's labels are measured together once enough of them are waiting.
      if (count_ >= kDenseBlock && position / kLanes != position_[0] / kLanes) {
        flush(linkage, label);
      }
      pending_[count_] = j;
      position_[count_++] = position;
      if (count_ == kLanes) flush(linkage, label);
    }
    void finish(CentroidLinkage& linkage, Label label) {
      flush(linkage, label);
      linkage.candidate_[static_cast<std::size_t>(label)] = best_;
      linkage.candidateDistance_[static_cast<std::size_t>(label)] = bestDistance_;
    }

   private:
    void flush(const CentroidLinkage& linkage, Label label) {
      if (count_ == 0) return;
      const double* u = linkage.vector(label);
      double distance[kLanes];
      const std::size_t block = position_[0] / kLanes;
      if (count_ >= kDenseBlock && position_[count_ - 1] / kLanes == block) {
        fusedSquaredDistancesToBlock(u, &linkage.blocks_[block * kLanes * linkage.dim_],
                                     linkage.dim_, distance);
        for (std::size_t l = 0; l < count_; ++l) {
          consider(pending_[l], distance[position_[l] % kLanes]);
        }
      } else {
        const double* v[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
          v[l] = l < count_ ? linkage.vector(pending_[l]) : u;
        }
        fusedSquaredDistances(u, v, linkage.dim_, distance);
        for (std::size_t l = 0; l < count_; ++l) consider(pending_[l], distance[l]);
      }
      count_ = 0;
    }

    void consider(Label j, double distance) {
      if (std::isnan(distance)) throw nan_error{};
      if (first_ || distance < bestDistance_) {
        first_ = false;
        bestDistance_ = distance;
        best_ = j;
      }
    }

    Label pending_[kLanes] = {};
    std::size_t position_[kLanes] = {};
    std::size_t count_ = 0;
    bool first_ = true;
    Label best_ = 0;
    double bestDistance_ = std::numeric_limits<double>::infinity();
  };

  // ---- Heap of labels keyed by candidate distance ----
  double key(Label p) const {
    return candidateDistance_[static_cast<std::size_t>(heap_[static_cast<std::size_t>(p)])];
  }
  void swap(Label i, Label j) {
    std::swap(heap_[static_cast<std::size_t>(i)], heap_[static_cast<std::size_t>(j)]);
    position_[static_cast<std::size_t>(heap_[static_cast<std::size_t>(i)])] = i;
    position_[static_cast<std::size_t>(heap_[static_cast<std::size_t>(j)])] = j;
  }
  void siftDown(Label i) {
    while (true) {
      Label j = 2 * i + 1;
      if (j >= size_) return;
      if (key(j) >= key(i)) {
        if (j + 1 >= size_ || key(j + 1) >= key(i)) return;
        j = j + 1;
      } else if (j + 1 < size_ && key(j + 1) < key(j)) {
        j = j + 1;
      }
      swap(i, j);
      i = j;
    }
  }
  void siftUp(Label i) {
    while (i > 0 && key(i) < key((i - 1) / 2)) {
      swap(i, (i - 1) / 2);
      i = (i - 1) / 2;
    }
  }
  void remove(Label label) {
    const Label p = position_[static_cast<std::size_t>(label)];
    const double removedKey = candidateDistance_[static_cast<std::size_t>(label)];
    --size_;
    if (p == size_) return;
    heap_[static_cast<std::size_t>(p)] = heap_[static_cast<std::size_t>(size_)];
    position_[static_cast<std::size_t>(heap_[static_cast<std::size_t>(p)])] = p;
    if (key(p) <= removedKey) {
      siftUp(p);
    } else {
      siftDown(p);
    }
  }
  void replace(Label old, Label label, double newKey) {
    const Label p = position_[static_cast<std::size_t>(old)];
    const double oldKey = candidateDistance_[static_cast<std::size_t>(old)];
    heap_[static_cast<std::size_t>(p)] = label;
    position_[static_cast<std::size_t>(label)] = p;
    candidateDistance_[static_cast<std::size_t>(label)] = newKey;
    if (newKey <= oldKey) {
      siftUp(p);
    } else {
      siftDown(p);
    }
  }

  const double* data_;
  const Label n_;
  const std::size_t dim_;
  std::vector<double> centroids_;
  // The vectors of the labels a scan may meet, in label order, again in blocks of kLanes
  // stored component by component; position p holds label storedLabel_[p].
  std::vector<double> blocks_;
  std::vector<Label> storedLabel_;
  std::size_t stored_ = 0;
  std::size_t removedFromStore_ = 0;
  std::vector<std::int32_t> members_;
  std::vector<Label> candidate_;
  std::vector<double> candidateDistance_;
  std::vector<Label> successor_, predecessor_;
  Label start_ = 0;
  std::vector<Label> heap_, position_;
  Label size_ = 0;
  std::vector<Merge> merges_;
};

}  // namespace

extern "C" std::int32_t fastcluster_compute_centroid_linkage(const double* data, std::uint64_t N,
                                                             std::uint64_t dim, double* out,
                                                             std::uint64_t out_len) {
  if (!data || !out) return 1;
  if (N == 0) return 0;
  if (dim == 0) return 1;
  constexpr std::uint64_t limit = std::uint64_t{1} << 31;
  if (N >= limit || dim >= limit) return 2;
  if (out_len < 4 * (N - 1)) return 3;
  if (N == 1) return 0;
  try {
    // The rows are built in a scratch buffer so that `out` stays untouched on failure.
    std::vector<double> rows(4 * (N - 1));
    CentroidLinkage linkage(data, static_cast<Label>(N), static_cast<std::size_t>(dim));
    linkage.run(rows.data());
    std::copy(rows.begin(), rows.end(), out);
    return 0;
  } catch (const nan_error&) {
    return 5;
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (const std::exception&) {
    return 5;
  } catch (...) {
    return 255;
  }
}
