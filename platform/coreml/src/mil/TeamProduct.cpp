#include "mil/TeamProduct.h"

#include <immintrin.h>
#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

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
// weight and the pointwise convolutions) on processors with AVX2 and FMA (without AVX-512) run on
// the kernel below rather than the library's, whose product packs the weight's panel again on every
// call (a tenth of the work at the encoders' few hundred rows). This one reads the weight where it
// lies, as the rows it broadcasts (C = A·Bᵀ is computed as Cᵀ = B·Aᵀ), and packs only the
// other operand. Its sums have a fixed order: over K in chunks of kChunkDepth, each value's
// terms in order in its own register lane, starting from the sum of the chunks before.
constexpr std::int64_t kChunkDepth = 256, kTileRows = 6, kTileColumns = 16;
constexpr std::int64_t kTilePartColumns = 128;  // a multiple of kTileColumns

// out[r][0..16) (rows `ldo` apart) = (add ? out : 0) + Σ_k a[r·lda + k] · panel[k][0..16) over
// k < depth: R rows broadcast from `a`, 16 columns of a packed panel.
template <int R>
__attribute__((target("avx2,fma"))) void productTile(std::int64_t depth, const float* a,
                                                     std::int64_t lda, const float* panel,
                                                     float* out, std::int64_t ldo, bool add) {
  __m256 acc[R][2];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    acc[r][0] = add ? _mm256_loadu_ps(out + r * ldo) : _mm256_setzero_ps();
    acc[r][1] = add ? _mm256_loadu_ps(out + r * ldo + 8) : _mm256_setzero_ps();
  }
  for (std::int64_t k = 0; k < depth; ++k) {
    const __m256 b0 = _mm256_load_ps(panel + k * kTileColumns);
    const __m256 b1 = _mm256_load_ps(panel + k * kTileColumns + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 v = _mm256_broadcast_ss(a + r * lda + k);
      acc[r][0] = _mm256_fmadd_ps(v, b0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(v, b1, acc[r][1]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(out + r * ldo, acc[r][0]);
    _mm256_storeu_ps(out + r * ldo + 8, acc[r][1]);
  }
}

void productTile(std::int64_t rows, std::int64_t depth, const float* a, std::int64_t lda,
                 const float* panel, float* out, std::int64_t ldo, bool add) {
  switch (rows) {
    case 6:
      return productTile<6>(depth, a, lda, panel, out, ldo, add);
    case 5:
      return productTile<5>(depth, a, lda, panel, out, ldo, add);
    case 4:
      return productTile<4>(depth, a, lda, panel, out, ldo, add);
    case 3:
      return productTile<3>(depth, a, lda, panel, out, ldo, add);
    case 2:
      return productTile<2>(depth, a, lda, panel, out, ldo, add);
    default:
      return productTile<1>(depth, a, lda, panel, out, ldo, add);
  }
}

std::atomic<int> chosenUnit{static_cast<int>(TeamProductUnit::automatic)};

bool tileKernelAvailable() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // With AVX-512 the library's product works on vectors twice as wide as the tile kernel's.
  static const bool preferred = available && !__builtin_cpu_supports("avx512f");
  switch (static_cast<TeamProductUnit>(chosenUnit.load(std::memory_order_relaxed))) {
    case TeamProductUnit::library:
      return false;
    case TeamProductUnit::avx2:
      return available;
    case TeamProductUnit::automatic:
      break;
  }
  return preferred;
}

// A thread's packed panels and sums: `values` floats aligned for the kernel's loads. Valid
// until the thread's next block.
float* panelScratch(std::int64_t values) {
  thread_local std::vector<float> scratch;
  const std::size_t wanted = static_cast<std::size_t>(values) + 8;
  if (scratch.size() < wanted) {
    scratch = std::vector<float>();
    scratch.resize(wanted);
  }
  const auto address = reinterpret_cast<std::uintptr_t>(scratch.data());
  return scratch.data() + (32 - address % 32) % 32 / sizeof(float);
}

// Transposes 8 rows of 8 floats (`from` rows `ldf` apart) into 8 rows (`to` rows `ldt` apart):
// to[j][i] = from[i][j].
__attribute__((target("avx2"))) void transpose8(const float* from, std::int64_t ldf, float* to,
                                                std::int64_t ldt) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(from + i * ldf);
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
    std::int64_t k = 0;
    if (width == kTileColumns) {
      // 8 × 8 squares: the rows lie a power of two apart, and reading all 16 side by side
      // would meet them in the same few cache sets.
      for (; k + 8 <= depth; k += 8) {
        for (std::int64_t j = 0; j < kTileColumns; j += 8) {
          transpose8(b + j * ldb + k0 + k, ldb, panel + k * kTileColumns + j, kTileColumns);
        }
      }
    }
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

// The block C[rows, columns] (already offset) of the form on the kernel above. With `byRows`
// (C = A·Bᵀ), `a` is B's first row of the block and `b` A's; otherwise `a` is A's first row
// and `b` B's first column.
void tileBlock(const ProductForm& f, std::int64_t rows, std::int64_t columns, const float* a,
               const float* b, float* c) {
  const bool byRows = f.tb == 'T';
  // Tiles run over the broadcast operand's rows and the packed operand's columns.
  const std::int64_t tileRows = byRows ? columns : rows, packed = byRows ? rows : columns;
  const std::int64_t lda = byRows ? f.ldb : f.lda, ldb = byRows ? f.lda : f.ldb;
  const std::int64_t strips = (packed + kTileColumns - 1) / kTileColumns;
  const std::int64_t panelValues = std::min(kChunkDepth, f.K) * kTileColumns;
  // C = A·Bᵀ packs every panel of the chunk (A's few rows) and meets each tile of B's rows
  // with all of them while the tile is in cache, summing Cᵀ in a buffer of its own (C's rows
  // lie far apart) that goes into C at the end. C = A·B packs one panel of B at a time and
  // sums in C where a tile covers 16 of its columns and it takes the sums as they are.
  const std::int64_t sumStride = strips * kTileColumns;
  const std::int64_t sumRows = (tileRows + 7) / 8 * 8;
  float* panels = panelScratch(byRows ? strips * panelValues + sumRows * sumStride : panelValues);
  float* sums = panels + strips * panelValues;
  alignas(32) float tile[kTileRows * kTileColumns];
  for (std::int64_t k0 = 0; k0 < f.K; k0 += kChunkDepth) {
    const std::int64_t depth = std::min(kChunkDepth, f.K - k0);
    if (byRows) {
      for (std::int64_t s = 0; s < strips; ++s) {
        packPanel(true, b + s * kTileColumns * ldb, ldb, k0, depth,
                  std::min(kTileColumns, packed - s * kTileColumns), panels + s * panelValues);
      }
      for (std::int64_t i = 0; i < tileRows; i += kTileRows) {
        const std::int64_t height = std::min(kTileRows, tileRows - i);
        for (std::int64_t s = 0; s < strips; ++s) {
          productTile(height, depth, a + i * lda + k0, lda, panels + s * panelValues,
                      sums + i * sumStride + s * kTileColumns, sumStride, k0 > 0);
        }
      }
      continue;
    }
    const bool inPlace = f.alpha == 1.0f;
    for (std::int64_t s = 0; s < strips; ++s) {
      const std::int64_t width = std::min(kTileColumns, packed - s * kTileColumns);
      packPanel(false, b + s * kTileColumns, ldb, k0, depth, width, panels);
      for (std::int64_t i = 0; i < tileRows; i += kTileRows) {
        const std::int64_t height = std::min(kTileRows, tileRows - i);
        const bool add = k0 > 0 || f.accumulate;
        float* out = c + i * f.ldc + s * kTileColumns;
        if (inPlace && width == kTileColumns) {
          productTile(height, depth, a + i * lda + k0, lda, panels, out, f.ldc, add);
          continue;
        }
        productTile(height, depth, a + i * lda + k0, lda, panels, tile, kTileColumns, false);
        for (std::int64_t r = 0; r < height; ++r) {
          for (std::int64_t j = 0; j < width; ++j) {
            const float v = f.alpha * tile[r * kTileColumns + j];
            out[r * f.ldc + j] = add ? out[r * f.ldc + j] + v : v;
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

bool onTiles(const ProductForm& f) { return f.ta == 'N' && f.K > 0 && tileKernelAvailable(); }

// Block `block` (row-major over the blocks of C) on the calling thread, which the library
// must not hand to a team of its own.
// `span` blocks of one row of blocks from `block` on: the tile kernel's parts of a block.
void runBlock(const ProductForm& f, const Blocks& blocks, std::int64_t block,
              const ProductOperands& o, std::int64_t span = 1) {
  const std::int64_t i = block / blocks.columns * kProductBlockRows;
  const std::int64_t j = block % blocks.columns * blocks.width;
  const std::int64_t rows = std::min(kProductBlockRows, f.M - i);
  const std::int64_t columns = std::min(span * blocks.width, f.N - j);
  const float* a = f.ta == 'N' ? o.a + i * f.lda : o.a + i;
  const float* b = f.tb == 'N' ? o.b + j : o.b + j * f.ldb;
  float* c = o.c + i * f.ldc + j;
  if (onTiles(f)) {
    if (f.tb == 'T') return tileBlock(f, rows, columns, b, a, c);
    return tileBlock(f, rows, columns, a, b, c);
  }
  dnnl_sgemm(f.ta, f.tb, rows, columns, f.K, f.alpha, a, f.lda, b, f.ldb,
             f.accumulate ? 1.0f : 0.0f, c, f.ldc);
}

}  // namespace

void teamProducts(const ProductForm& form, std::int64_t count,
                  const std::function<ProductOperands(std::int64_t index)>& operands) {
  if (count <= 0 || form.M <= 0 || form.N <= 0) return;
  // A value of the tile kernel does not depend on the columns its block has: its blocks are
  // split further, in parts of kTilePartColumns, so that a product of few blocks still
  // spreads over the team; the parts a thread gets side by side run as one block.
  const bool tiles = onTiles(form);
  const std::int64_t perBlock = tiles ? kProductBlockColumns / kTilePartColumns : 1;
  const Blocks blocks(form, kProductBlockColumns / perBlock);
  const std::int64_t each = blocks.count();
  parallelFor(count * each, 1, [&](std::int64_t first, std::int64_t last) {
    // On the caller (one block, or a team of one) the library would take the team itself.
    const CallerOnlyScope oneThread(true);
    std::int64_t index = -1;
    ProductOperands o;
    for (std::int64_t task = first; task < last;) {
      if (task / each != index) {
        index = task / each;
        o = operands(index);
      }
      const std::int64_t block = task % each, column = block % blocks.columns;
      const std::int64_t span =
          std::min({last - task, perBlock, blocks.columns - column, each - block});
      runBlock(form, blocks, block, o, span);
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
  const Blocks blocks(form, kProductBlockColumns);
  for (std::int64_t block = 0; block < blocks.count(); ++block) {
    runBlock(form, blocks, block, operands);
  }
}

void chooseTeamProductUnit(TeamProductUnit unit) {
  chosenUnit.store(static_cast<int>(unit), std::memory_order_relaxed);
}

}  // namespace coreml::mil
