#include "mil/TeamProduct.h"

#include <immintrin.h>
#include <oneapi/dnnl/dnnl.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "coreml/MLModelError.h"
#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

struct Blocks {
  std::int64_t rows = 0, columns = 0, width = kProductBlockColumns;
  Blocks(const ProductForm& f, std::int64_t columnsEach)
      : rows((f.M + kProductBlockRows - 1) / kProductBlockRows),
        columns((f.N + columnsEach - 1) / columnsEach),
        width(columnsEach) {}
  std::int64_t count() const { return rows * columns; }
};

// The blocks of C = A·B and C = A·Bᵀ (A not transposed: the linear layers, the products by a
// weight and the pointwise convolutions) on processors with AVX2 and FMA run on the kernel
// below (on 16-lane vectors where the processor has AVX-512) rather than the library's, whose
// product packs the weight's panel again on every call (a tenth of the work at the encoders' few
// hundred rows). This one reads the weight where it lies, as the rows it broadcasts (C = A·Bᵀ is
// computed as Cᵀ = B·Aᵀ), and packs only the other operand. Its sums have a fixed order: over K in
// chunks of kChunkDepth, each value's terms in order in its own register lane, starting from the
// sum of the chunks before.
constexpr std::int64_t kChunkDepth = 256, kTileRows = 6, kTileColumns = 16;
constexpr std::int64_t kTilePartColumns = 128;  // a multiple of kTileColumns

// The broadcast rows of a product by a weight are the weight's own rows, read once from memory
// and a power of two apart: too many short streams for the processor to fetch ahead. A tile
// fetches the rows of the tile after it (`next`, rows `lda` apart, depth as its own; none when
// null), one line of each every kPrefetchDepth steps, so that they are in cache when it starts.
constexpr std::int64_t kPrefetchDepth = 16;

template <int R>
inline void prefetchRows(const float* next, std::int64_t lda, std::int64_t k) {
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    _mm_prefetch(reinterpret_cast<const char*>(next + r * lda + k), _MM_HINT_T0);
}

// out[r][0..16) (rows `ldo` apart) = (add ? out : 0) + Σ_k a[r·lda + k] · panel[k][0..16) over
// k < depth: R rows broadcast from `a`, 16 columns of a packed panel.
template <int R>
__attribute__((target("avx2,fma"))) void productTile(std::int64_t depth, const float* a,
                                                     std::int64_t lda, const float* panel,
                                                     float* out, std::int64_t ldo, bool add,
                                                     const float* next) {
  __m256 acc[R][2];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    acc[r][0] = add ? _mm256_loadu_ps(out + r * ldo) : _mm256_setzero_ps();
    acc[r][1] = add ? _mm256_loadu_ps(out + r * ldo + 8) : _mm256_setzero_ps();
  }
  for (std::int64_t k = 0; k < depth;) {
    if (next) prefetchRows<R>(next, lda, k);
    for (const std::int64_t end = std::min(depth, k + kPrefetchDepth); k < end; ++k) {
      const __m256 b0 = _mm256_loadu_ps(panel + k * kTileColumns);
      const __m256 b1 = _mm256_loadu_ps(panel + k * kTileColumns + 8);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        const __m256 v = _mm256_broadcast_ss(a + r * lda + k);
        acc[r][0] = _mm256_fmadd_ps(v, b0, acc[r][0]);
        acc[r][1] = _mm256_fmadd_ps(v, b1, acc[r][1]);
      }
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(out + r * ldo, acc[r][0]);
    _mm256_storeu_ps(out + r * ldo + 8, acc[r][1]);
  }
}

void productTile(std::int64_t rows, std::int64_t depth, const float* a, std::int64_t lda,
                 const float* panel, float* out, std::int64_t ldo, bool add, const float* next) {
  switch (rows) {
    case 6:
      return productTile<6>(depth, a, lda, panel, out, ldo, add, next);
    case 5:
      return productTile<5>(depth, a, lda, panel, out, ldo, add, next);
    case 4:
      return productTile<4>(depth, a, lda, panel, out, ldo, add, next);
    case 3:
      return productTile<3>(depth, a, lda, panel, out, ldo, add, next);
    case 2:
      return productTile<2>(depth, a, lda, panel, out, ldo, add, next);
    default:
      return productTile<1>(depth, a, lda, panel, out, ldo, add, next);
  }
}

// The same sums on 16-lane vectors: R rows broadcast from `a`, S strips of 16 columns side by
// side (their packed panels `panelStride` apart, their outputs 16 columns apart). Each value
// is the same chain of fused multiply-adds as in productTile, lane for lane, so both give the
// same bits whichever covers which values; the wider tile reads each panel value for twice
// the rows.
constexpr int kWideTileRows = 8, kWideTileStrips = 3;

template <int R, int S>
__attribute__((target("avx512f"))) void wideTile(std::int64_t depth, const float* a,
                                                 std::int64_t lda, const float* panel,
                                                 std::int64_t panelStride, float* out,
                                                 std::int64_t ldo, bool add, const float* next) {
  __m512 acc[R][S];
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int s = 0; s < S; ++s) {
      acc[r][s] = add ? _mm512_loadu_ps(out + r * ldo + s * kTileColumns) : _mm512_setzero_ps();
    }
  }
  for (std::int64_t k = 0; k < depth;) {
    if (next) prefetchRows<R>(next, lda, k);
    for (const std::int64_t end = std::min(depth, k + kPrefetchDepth); k < end; ++k) {
      __m512 b[S];
#pragma GCC unroll 4
      for (int s = 0; s < S; ++s) {
        b[s] = _mm512_loadu_ps(panel + s * panelStride + k * kTileColumns);
      }
#pragma GCC unroll 12
      for (int r = 0; r < R; ++r) {
        const __m512 v = _mm512_set1_ps(a[r * lda + k]);
#pragma GCC unroll 4
        for (int s = 0; s < S; ++s) acc[r][s] = _mm512_fmadd_ps(v, b[s], acc[r][s]);
      }
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int s = 0; s < S; ++s) _mm512_storeu_ps(out + r * ldo + s * kTileColumns, acc[r][s]);
  }
}

using WideTile = void (*)(std::int64_t, const float*, std::int64_t, const float*, std::int64_t,
                          float*, std::int64_t, bool, const float*);

template <int S, int... R>
constexpr std::array<WideTile, sizeof...(R)> wideTiles(std::integer_sequence<int, R...>) {
  return {&wideTile<R + 1, S>...};
}

template <int... S>
constexpr std::array<std::array<WideTile, kWideTileRows>, sizeof...(S)> wideTileTable(
    std::integer_sequence<int, S...>) {
  return {wideTiles<S + 1>(std::make_integer_sequence<int, kWideTileRows>())...};
}

void wideTile(std::int64_t rows, std::int64_t strips, std::int64_t depth, const float* a,
              std::int64_t lda, const float* panel, std::int64_t panelStride, float* out,
              std::int64_t ldo, bool add, const float* next) {
  static constexpr auto table = wideTileTable(std::make_integer_sequence<int, kWideTileStrips>());
  table[strips - 1][rows - 1](depth, a, lda, panel, panelStride, out, ldo, add, next);
}

// The strips a tile of `group` at a time takes when `left` are left: two and two rather than
// three and one where four are (a tile of one strip reads a panel value for each sum it adds
// to). The values are the same whichever tile covers them.
std::int64_t stripsAtOnce(std::int64_t left, std::int64_t group) {
  return left == 4 && group == 3 ? 2 : std::min(group, left);
}

std::atomic<int> chosenUnit{static_cast<int>(TeamProductUnit::automatic)};

// The tile kernel's vectors for the blocks, 0 where they run on the library's product.
int tileLanes() {
  static const bool narrow = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  static const bool wide = narrow && __builtin_cpu_supports("avx512f");
  switch (static_cast<TeamProductUnit>(chosenUnit.load(std::memory_order_relaxed))) {
    case TeamProductUnit::library:
      return 0;
    case TeamProductUnit::avx2:
      return narrow ? 8 : 0;
    case TeamProductUnit::avx512:
    case TeamProductUnit::automatic:
      break;
  }
  return wide ? 16 : narrow ? 8 : 0;
}

// A thread's packed panels and sums: `values` floats aligned for the kernel's loads. Valid
// until the thread's next block.
float* panelScratch(std::int64_t values) {
  thread_local std::vector<float> scratch;
  const std::size_t wanted = static_cast<std::size_t>(values) + 16;
  if (scratch.size() < wanted) {
    scratch = std::vector<float>();
    scratch.resize(wanted);
  }
  const auto address = reinterpret_cast<std::uintptr_t>(scratch.data());
  return scratch.data() + (64 - address % 64) % 64 / sizeof(float);
}

// Transposes 8 rows of 8 floats (`from` rows `ldf` apart) into 8 rows (`to` rows `ldt` apart):
// to[j][i] = from[i][j]; rows of `from` past `rows` are read as zeros.
__attribute__((target("avx2"))) void transpose8(const float* from, std::int64_t ldf, float* to,
                                                std::int64_t ldt, std::int64_t rows = 8) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i)
    r[i] = i < rows ? _mm256_loadu_ps(from + i * ldf) : _mm256_setzero_ps();
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    _mm256_storeu_ps(to + i * ldt, _mm256_permute2f128_ps(r[i], r[i + 4], 0x20));
    _mm256_storeu_ps(to + (i + 4) * ldt, _mm256_permute2f128_ps(r[i], r[i + 4], 0x31));
  }
}

// panel[k][0..16) = b[k·ldb + 0..16) for k < depth.
__attribute__((target("avx2"))) void copyPanel(const float* b, std::int64_t ldb, std::int64_t depth,
                                               float* panel) {
  for (std::int64_t k = 0; k < depth; ++k) {
    _mm256_store_ps(panel + k * kTileColumns, _mm256_loadu_ps(b + k * ldb));
    _mm256_store_ps(panel + k * kTileColumns + 8, _mm256_loadu_ps(b + k * ldb + 8));
  }
}

// Writes the packed panel of 16 columns of the chunk [k0, k0 + depth): with `byRows`, rows
// [0, width) of `b` (K along each row), otherwise its columns [0, width); zero past `width`.
void packPanel(bool byRows, const float* b, std::int64_t ldb, std::int64_t k0, std::int64_t depth,
               std::int64_t width, float* panel) {
  if (byRows) {
    // 8 × 8 squares, 8 rows at a time along the depth: the rows often lie a power of two
    // apart, and reading all 16 side by side would meet them in the same few cache sets.
    // Rows past `width` are read as zeros.
    const std::int64_t squares = depth / 8 * 8;
    for (std::int64_t j = 0; j < kTileColumns; j += 8) {
      const std::int64_t rows = std::clamp<std::int64_t>(width - j, 0, 8);
      for (std::int64_t k = 0; k < squares; k += 8) {
        transpose8(b + (rows > 0 ? j * ldb : 0) + k0 + k, ldb, panel + k * kTileColumns + j,
                   kTileColumns, rows);
      }
    }
    const std::int64_t k = squares;
    for (std::int64_t j = 0; j < kTileColumns; ++j) {
      const float* src = b + j * ldb + k0;
      for (std::int64_t kk = k; kk < depth; ++kk) {
        panel[kk * kTileColumns + j] = j < width ? src[kk] : 0.0f;
      }
    }
    return;
  }
  if (width == kTileColumns) return copyPanel(b + k0 * ldb, ldb, depth, panel);
  for (std::int64_t k = 0; k < depth; ++k) {
    float* d = panel + k * kTileColumns;
    const float* src = b + (k0 + k) * ldb;
    for (std::int64_t j = 0; j < width; ++j) d[j] = src[j];
    for (std::int64_t j = width; j < kTileColumns; ++j) d[j] = 0.0f;
  }
}

// The packed operand whose panels (every strip of every chunk of the depth) a thread's scratch
// holds from one block to the next that packs the same values, within one call: a thread that
// runs several blocks of a row of blocks of C = A·Bᵀ packs A's rows once rather than once per
// block, one that runs several rows of blocks of C = A·B with one column of blocks packs B's
// columns once. `source` is null when the scratch holds none.
struct KeptPanels {
  const float* source = nullptr;
  std::int64_t ld = 0, rows = 0, depth = 0;
};

// The block C[rows, columns] (already offset) of the form on the kernels above, on vectors of
// `lanes` floats. With `byRows` (C = A·Bᵀ), `a` is B's first row of the block and `b` A's;
// otherwise `a` is A's first row and `b` B's first column. With `kept`, the block reads the
// packed operand's panels from the scratch when it holds them, and packs them all and keeps
// them when `more` (the thread's next block packs the same values).
void tileBlock(const ProductForm& f, std::int64_t rows, std::int64_t columns, const float* a,
               const float* b, float* c, int lanes, KeptPanels* kept = nullptr, bool more = false) {
  const bool byRows = f.tb == 'T';
  const bool wide = lanes == 16;
  // Tiles run over the broadcast operand's rows and the packed operand's columns.
  const std::int64_t tileRows = byRows ? columns : rows, packed = byRows ? rows : columns;
  const std::int64_t lda = byRows ? f.ldb : f.lda, ldb = byRows ? f.lda : f.ldb;
  const std::int64_t strips = (packed + kTileColumns - 1) / kTileColumns;
  const std::int64_t panelValues = std::min(kChunkDepth, f.K) * kTileColumns;
  const std::int64_t height = wide ? kWideTileRows : kTileRows;
  const std::int64_t group = wide ? kWideTileStrips : 1;
  // Runs the `h` rows of the broadcast operand from row `i`, over the chunk of `depth` from
  // `k0`, over `n` strips of packed panels into `out` (rows `ldo` apart), adding to what is
  // there with `add`; it fetches the next tile's rows when that tile is as high.
  const auto tile = [&](std::int64_t h, std::int64_t n, std::int64_t depth, std::int64_t i,
                        std::int64_t k0, const float* panel, float* out, std::int64_t ldo,
                        bool add) {
    const float* at = a + i * lda + k0;
    const float* next = i + 2 * h <= tileRows ? at + h * lda : nullptr;
    if (wide) return wideTile(h, n, depth, at, lda, panel, panelValues, out, ldo, add, next);
    productTile(h, depth, at, lda, panel, out, ldo, add, next);
  };
  // C = A·Bᵀ packs every panel of the chunk (A's few rows) and meets each tile of B's rows
  // with all of them while the tile is in cache, summing Cᵀ in a buffer of its own (C's rows
  // lie far apart) that goes into C at the end. C = A·B packs the panels of one group of
  // strips at a time and sums in C where a tile covers 16 of its columns and it takes the sums
  // as they are.
  // The sums first; where the panels are kept, room for a whole block's whatever its columns,
  // so that the panels stay where they are from one block to the next.
  const bool keeps = kept && (!byRows || tileRows <= kProductBlockColumns);
  const bool reuse =
      keeps && kept->source == b && kept->ld == ldb && kept->rows == packed && kept->depth == f.K;
  const bool keep = keeps && (reuse || more);
  const std::int64_t sumStride = strips * kTileColumns;
  const std::int64_t sumRows = ((keep ? kProductBlockColumns : tileRows) + 7) / 8 * 8;
  const std::int64_t chunkValues = strips * panelValues;
  const std::int64_t chunks = keep ? (f.K + kChunkDepth - 1) / kChunkDepth : 1;
  float* sums = panelScratch(byRows ? sumRows * sumStride + chunks * chunkValues
                             : keep ? chunks * chunkValues
                                    : group * panelValues);
  float* const firstPanels = byRows ? sums + sumRows * sumStride : sums;
  if (kept && !reuse) *kept = keep ? KeptPanels{b, ldb, packed, f.K} : KeptPanels{};
  alignas(64) float partial[kWideTileRows * kTileColumns];
  for (std::int64_t k0 = 0; k0 < f.K; k0 += kChunkDepth) {
    const std::int64_t depth = std::min(kChunkDepth, f.K - k0);
    if (byRows) {
      float* panels = firstPanels + (keep ? k0 / kChunkDepth * chunkValues : 0);
      for (std::int64_t s = 0; !reuse && s < strips; ++s) {
        packPanel(true, b + s * kTileColumns * ldb, ldb, k0, depth,
                  std::min(kTileColumns, packed - s * kTileColumns), panels + s * panelValues);
      }
      for (std::int64_t i = 0; i < tileRows; i += height) {
        const std::int64_t h = std::min(height, tileRows - i);
        for (std::int64_t s = 0, n = 0; s < strips; s += n) {
          n = stripsAtOnce(strips - s, group);
          tile(h, n, depth, i, k0, panels + s * panelValues,
               sums + i * sumStride + s * kTileColumns, sumStride, k0 > 0);
        }
      }
      continue;
    }
    const bool inPlace = f.alpha == 1.0f;
    for (std::int64_t s = 0, n = 0; s < strips; s += n) {
      n = stripsAtOnce(strips - s, group);
      float* panels = firstPanels + (keep ? k0 / kChunkDepth * chunkValues + s * panelValues : 0);
      for (std::int64_t g = 0; !reuse && g < n; ++g) {
        packPanel(false, b + (s + g) * kTileColumns, ldb, k0, depth,
                  std::min(kTileColumns, packed - (s + g) * kTileColumns),
                  panels + g * panelValues);
      }
      const bool whole = inPlace && packed - s * kTileColumns >= n * kTileColumns;
      for (std::int64_t i = 0; i < tileRows; i += height) {
        const std::int64_t h = std::min(height, tileRows - i);
        const bool add = k0 > 0 || f.accumulate;
        float* out = c + i * f.ldc + s * kTileColumns;
        if (whole) {
          tile(h, n, depth, i, k0, panels, out, f.ldc, add);
          continue;
        }
        for (std::int64_t g = 0; g < n; ++g) {
          const std::int64_t width = std::min(kTileColumns, packed - (s + g) * kTileColumns);
          float* o = out + g * kTileColumns;
          if (inPlace && width == kTileColumns) {
            tile(h, 1, depth, i, k0, panels + g * panelValues, o, f.ldc, add);
            continue;
          }
          tile(h, 1, depth, i, k0, panels + g * panelValues, partial, kTileColumns, false);
          for (std::int64_t r = 0; r < h; ++r) {
            for (std::int64_t j = 0; j < width; ++j) {
              const float v = f.alpha * partial[r * kTileColumns + j];
              o[r * f.ldc + j] = add ? o[r * f.ldc + j] + v : v;
            }
          }
        }
      }
    }
  }
  if (!byRows) return;
  // Cᵀ's sums into C, in squares of 8 through a transposed copy where C takes the sums as
  // they are.
  const bool copy = f.alpha == 1.0f && !f.accumulate;
  std::int64_t n = 0;
  if (copy) {
    for (; n + 8 <= tileRows; n += 8) {
      std::int64_t m = 0;
      for (; m + 8 <= packed; m += 8) {
        transpose8(sums + n * sumStride + m, sumStride, c + m * f.ldc + n, f.ldc);
      }
      for (; m < packed; ++m) {
        for (std::int64_t q = n; q < n + 8; ++q) c[m * f.ldc + q] = sums[q * sumStride + m];
      }
    }
  }
  for (std::int64_t m = 0; m < packed; ++m) {
    float* out = c + m * f.ldc;
    for (std::int64_t q = n; q < tileRows; ++q) {
      const float v = f.alpha * sums[q * sumStride + m];
      out[q] = f.accumulate ? out[q] + v : v;
    }
  }
}

// The tile kernel's vectors (`lanes`, as the unit gave them) for the form's blocks, 0 for the
// library's product.
int tileLanesFor(const ProductForm& f, int lanes) { return f.ta == 'N' && f.K > 0 ? lanes : 0; }
int tileLanesFor(const ProductForm& f) { return tileLanesFor(f, tileLanes()); }

// The library's blocks: kProductBlockRows rows and kProductBlockColumns columns, fewer columns
// (down to kLeastBlockColumns) where a product would otherwise have fewer blocks than
// kTeamBlocks; by the shape alone, as the library's sums depend on the block's columns. A
// layer's 125 × 1024 product gets 8 blocks of 128 columns instead of 2 of 512.
constexpr std::int64_t kTeamBlocks = 8, kLeastBlockColumns = 128;

std::int64_t libraryBlockColumns(const ProductForm& f) {
  const std::int64_t rowBlocks = (f.M + kProductBlockRows - 1) / kProductBlockRows;
  std::int64_t width = kProductBlockColumns;
  while (width > kLeastBlockColumns && rowBlocks * ((f.N + width - 1) / width) < kTeamBlocks) {
    width /= 2;
  }
  return width;
}

// Block `block` (row-major over the blocks of C) on the calling thread, which the library
// must not hand to a team of its own.
// `span` blocks of one row of blocks from `block` on: the tile kernel's parts of a block.
// `kept` and `more` as tileBlock's.
void runBlock(const ProductForm& f, const Blocks& blocks, std::int64_t block,
              const ProductOperands& o, int lanes, std::int64_t span = 1,
              KeptPanels* kept = nullptr, bool more = false) {
  const std::int64_t i = block / blocks.columns * kProductBlockRows;
  const std::int64_t j = block % blocks.columns * blocks.width;
  const std::int64_t rows = std::min(kProductBlockRows, f.M - i);
  const std::int64_t columns = std::min(span * blocks.width, f.N - j);
  const float* a = f.ta == 'N' ? o.a + i * f.lda : o.a + i;
  const float* b = f.tb == 'N' ? o.b + j : o.b + j * f.ldb;
  float* c = o.c + i * f.ldc + j;
  if (lanes > 0) {
    if (f.tb == 'T') return tileBlock(f, rows, columns, b, a, c, lanes, kept, more);
    return tileBlock(f, rows, columns, a, b, c, lanes, kept, more);
  }
  dnnl_sgemm(f.ta, f.tb, rows, columns, f.K, f.alpha, a, f.lda, b, f.ldb,
             f.accumulate ? 1.0f : 0.0f, c, f.ldc);
}

}  // namespace

std::int64_t teamProductBlocks(const ProductForm& form) {
  if (form.M <= 0 || form.N <= 0) return 0;
  const int lanes = tileLanesFor(form);
  return Blocks(form, lanes > 0 ? kTilePartColumns : libraryBlockColumns(form)).count();
}

void teamProducts(const ProductForm& form, std::int64_t count,
                  const std::function<ProductOperands(std::int64_t index)>& operands) {
  if (count <= 0 || form.M <= 0 || form.N <= 0) return;
  // A value of the tile kernel does not depend on the columns its block has: its blocks are
  // split further, in parts of kTilePartColumns, so that a product of few blocks still
  // spreads over the team; the parts a thread gets side by side run as one block.
  const int lanes = tileLanesFor(form);
  const std::int64_t perBlock = lanes > 0 ? kProductBlockColumns / kTilePartColumns : 1;
  const Blocks blocks(form, lanes > 0 ? kTilePartColumns : libraryBlockColumns(form));
  const std::int64_t each = blocks.count();
  parallelFor(count * each, 1, [&](std::int64_t first, std::int64_t last) {
    // On the caller (one block, or a team of one) the library would take the team itself.
    const CallerOnlyScope oneThread(true);
    std::int64_t index = -1;
    ProductOperands o;
    KeptPanels kept;
    for (std::int64_t task = first; task < last;) {
      if (task / each != index) {
        index = task / each;
        o = operands(index);
      }
      const std::int64_t block = task % each, column = block % blocks.columns;
      const std::int64_t span =
          std::min({last - task, perBlock, blocks.columns - column, each - block});
      const bool more = task + span < last && block + span < each &&
                        (form.tb == 'T' ? column + span < blocks.columns : blocks.columns == 1);
      runBlock(form, blocks, block, o, lanes, span, &kept, more);
      task += span;
    }
  });
}

void teamProduct(char ta, char tb, std::int64_t M, std::int64_t N, std::int64_t K, const float* A,
                 std::int64_t lda, const float* B, std::int64_t ldb, bool accumulate, float* C,
                 std::int64_t ldc) {
  ProductForm form;
  form.ta = ta;
  form.tb = tb;
  form.M = M;
  form.N = N;
  form.K = K;
  form.lda = lda;
  form.ldb = ldb;
  form.ldc = ldc;
  form.accumulate = accumulate;
  const ProductOperands operands{A, B, C};
  teamProducts(form, 1, [&](std::int64_t) { return operands; });
}

void threadProduct(const ProductForm& form, const ProductOperands& operands) {
  if (form.M <= 0 || form.N <= 0) return;
  const CallerOnlyScope oneThread(true);
  const int lanes = tileLanesFor(form);
  const Blocks blocks(form, lanes > 0 ? kProductBlockColumns : libraryBlockColumns(form));
  KeptPanels kept;
  for (std::int64_t block = 0; block < blocks.count(); ++block) {
    const bool more = block + 1 < blocks.count() &&
                      (form.tb == 'T' ? (block + 1) % blocks.columns != 0 : blocks.columns == 1);
    runBlock(form, blocks, block, operands, lanes, 1, &kept, more);
  }
}

void blockProduct(int lanes, const ProductForm& form, const ProductOperands& operands) {
  if (form.M <= 0 || form.N <= 0) return;
  const CallerOnlyScope oneThread(true);
  runBlock(form, Blocks(form, form.N), 0, operands, tileLanesFor(form, lanes));
}

bool tileKernelChosen() { return tileLanes() > 0; }

int tileKernelLanes() { return tileLanes(); }

void panelProduct(int lanes, std::int64_t rows, std::int64_t columns, std::int64_t depth,
                  const float* a, std::int64_t lda, const float* panel, float* c, std::int64_t ldc,
                  bool accumulate) {
  static_assert(kPanelStripColumns == kTileColumns);
  if (rows <= 0 || columns <= 0) return;
  const bool wide = lanes == 16;
  const std::int64_t height = wide ? kWideTileRows : kTileRows;
  const std::int64_t group = wide ? kWideTileStrips : 1;
  const std::int64_t strips = (columns + kTileColumns - 1) / kTileColumns;
  const std::int64_t whole = columns / kTileColumns;
  const std::int64_t panelStride = depth * kTileColumns;
  const auto tile = [&](std::int64_t h, std::int64_t n, const float* at, const float* p, float* out,
                        std::int64_t ldo, bool add) {
    if (wide) return wideTile(h, n, depth, at, lda, p, panelStride, out, ldo, add, nullptr);
    productTile(h, depth, at, lda, p, out, ldo, add, nullptr);
  };
  if (depth == 0) {
    for (std::int64_t i = 0; !accumulate && i < rows; ++i) std::fill_n(c + i * ldc, columns, 0.0f);
    return;
  }
  alignas(64) float partial[kWideTileRows * kTileColumns];
  for (std::int64_t i = 0; i < rows; i += height) {
    const std::int64_t h = std::min(height, rows - i);
    for (std::int64_t s = 0, n = 0; s < whole; s += n) {
      n = stripsAtOnce(whole - s, group);
      tile(h, n, a + i * lda, panel + s * panelStride, c + i * ldc + s * kTileColumns, ldc,
           accumulate);
    }
    if (whole == strips) continue;
    // The last strip's columns in C go through a tile of 16 and back: the same sums in place.
    const std::int64_t width = columns - whole * kTileColumns;
    float* out = c + i * ldc + whole * kTileColumns;
    for (std::int64_t r = 0; r < h; ++r) {
      for (std::int64_t j = 0; j < kTileColumns; ++j) {
        partial[r * kTileColumns + j] = accumulate && j < width ? out[r * ldc + j] : 0.0f;
      }
    }
    tile(h, 1, a + i * lda, panel + whole * panelStride, partial, kTileColumns, true);
    for (std::int64_t r = 0; r < h; ++r)
      std::copy_n(partial + r * kTileColumns, width, out + r * ldc);
  }
}

namespace {
std::atomic<std::size_t> stripBytesAlive{0};
}  // namespace

StripWeights::StripWeights(const float* w, std::int64_t N, std::int64_t K) : rows_(N), depth_(K) {
  const std::int64_t strips = this->strips();
  bytes_ = static_cast<std::size_t>(strips * kPanelStripColumns * K) * sizeof(float);
  // Weights of a few megabytes on the system's large pages where it gives them: a fault per
  // 2 MB rather than per 4 KB as they are written, and fewer misses of the address cache as
  // the kernel streams them.
  constexpr std::size_t kLargePage = std::size_t{2} << 20;
  const bool large = bytes_ >= 2 * kLargePage;
  const std::size_t alignment = large ? kLargePage : 64;
  const std::size_t rounded =
      std::max<std::size_t>((bytes_ + alignment - 1) / alignment * alignment, alignment);
  values_ = {static_cast<float*>(std::aligned_alloc(alignment, rounded)), std::free};
  if (!values_) {
    throw MLModelError(MLModelError::Code::generic, "out of memory for a linear layer's weight");
  }
  if (large) (void)::madvise(values_.get(), rounded, MADV_HUGEPAGE);
  const std::int64_t parts = (K + kStripDepth - 1) / kStripDepth;
  parallelFor(parts * strips, 1, [&](std::int64_t first, std::int64_t last) {
    for (std::int64_t task = first; task < last; ++task) {
      const std::int64_t k0 = task / strips * kStripDepth, s = task % strips;
      const std::int64_t depth = std::min(kStripDepth, K - k0);
      packPanel(true, w + s * kPanelStripColumns * K, K, k0, depth,
                std::min(kPanelStripColumns, N - s * kPanelStripColumns),
                values_.get() + k0 * strips * kPanelStripColumns + s * depth * kPanelStripColumns);
    }
  });
  stripBytesAlive.fetch_add(bytes_, std::memory_order_relaxed);
}

StripWeights::~StripWeights() { stripBytesAlive.fetch_sub(bytes_, std::memory_order_relaxed); }

std::size_t StripWeights::liveBytes() noexcept {
  return stripBytesAlive.load(std::memory_order_relaxed);
}

bool StripWeights::holdValuesOf(const float* w) const {
  const std::int64_t N = rows_, K = depth_, strips = this->strips();
  const std::int64_t parts = (K + kStripDepth - 1) / kStripDepth;
  std::atomic<bool> differ{false};
  parallelFor(parts * strips, 1, [&](std::int64_t first, std::int64_t last) {
    std::vector<float> panel(static_cast<std::size_t>(kStripDepth * kPanelStripColumns));
    for (std::int64_t task = first; task < last && !differ.load(std::memory_order_relaxed);
         ++task) {
      const std::int64_t k0 = task / strips * kStripDepth, s = task % strips;
      const std::int64_t depth = std::min(kStripDepth, K - k0);
      packPanel(true, w + s * kPanelStripColumns * K, K, k0, depth,
                std::min(kPanelStripColumns, N - s * kPanelStripColumns), panel.data());
      const float* made =
          values_.get() + k0 * strips * kPanelStripColumns + s * depth * kPanelStripColumns;
      const auto bytes = static_cast<std::size_t>(depth * kPanelStripColumns) * sizeof(float);
      if (std::memcmp(panel.data(), made, bytes) != 0) {
        differ.store(true, std::memory_order_relaxed);
      }
    }
  });
  return !differ.load(std::memory_order_relaxed);
}

void stripProduct(const StripWeights& w, int lanes, std::int64_t M, const float* a,
                  std::int64_t lda, float* c, std::int64_t ldc, const float* bias) {
  const std::int64_t N = w.rows(), K = w.depth();
  if (M <= 0 || N <= 0) return;
  // Blocks of kProductBlockRows rows and kTilePartColumns columns, as the tile kernel's parts;
  // the parts a thread gets side by side run as one, kWideTileStrips strips at a time
  // (stripsAtOnce), each over the whole of K in its parts, so that a group of strips meets
  // every row of the block while it is in cache; the bias goes in while it is.
  const std::int64_t rowBlocks = (M + kProductBlockRows - 1) / kProductBlockRows;
  const std::int64_t parts = (N + kTilePartColumns - 1) / kTilePartColumns;
  parallelFor(rowBlocks * parts, 1, [&](std::int64_t first, std::int64_t last) {
    const CallerOnlyScope oneThread(true);
    for (std::int64_t task = first; task < last;) {
      const std::int64_t block = task / parts, part = task % parts;
      const std::int64_t span = std::min(last - task, parts - part);
      const std::int64_t i = block * kProductBlockRows, rows = std::min(kProductBlockRows, M - i);
      const std::int64_t end = std::min(N, (part + span) * kTilePartColumns);
      for (std::int64_t j = part * kTilePartColumns; j < end;) {
        const std::int64_t strips =
            stripsAtOnce((end - j + kTileColumns - 1) / kTileColumns, kWideTileStrips);
        const std::int64_t columns = std::min(strips * kTileColumns, end - j);
        for (std::int64_t k0 = 0; k0 < K; k0 += kStripDepth) {
          const std::int64_t depth = std::min(kStripDepth, K - k0);
          panelProduct(lanes, rows, columns, depth, a + i * lda + k0, lda,
                       w.part(k0) + j / kTileColumns * depth * kTileColumns, c + i * ldc + j, ldc,
                       k0 > 0);
        }
        for (std::int64_t r = 0; bias && r < rows; ++r) {
          float* row = c + (i + r) * ldc + j;
          for (std::int64_t n = 0; n < columns; ++n) row[n] += bias[j + n];
        }
        j += columns;
      }
      task += span;
    }
  });
}

void chooseTeamProductUnit(TeamProductUnit unit) {
  chosenUnit.store(static_cast<int>(unit), std::memory_order_relaxed);
}

}  // namespace coreml::mil
