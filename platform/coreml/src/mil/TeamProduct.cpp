#include "mil/TeamProduct.h"

#include <oneapi/dnnl/dnnl.h>

#include <algorithm>

#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

struct Blocks {
  std::int64_t rows = 0, columns = 0;
  explicit Blocks(const ProductForm& f)
      : rows((f.M + kProductBlockRows - 1) / kProductBlockRows),
        columns((f.N + kProductBlockColumns - 1) / kProductBlockColumns) {}
  std::int64_t count() const { return rows * columns; }
};

// Block `block` (row-major over the blocks of C) on the calling thread, which the library
// must not hand to a team of its own.
void runBlock(const ProductForm& f, const Blocks& blocks, std::int64_t block,
              const ProductOperands& o) {
  const std::int64_t i = block / blocks.columns * kProductBlockRows;
  const std::int64_t j = block % blocks.columns * kProductBlockColumns;
  dnnl_sgemm(f.ta, f.tb, std::min(kProductBlockRows, f.M - i),
             std::min(kProductBlockColumns, f.N - j), f.K, f.alpha,
             f.ta == 'N' ? o.a + i * f.lda : o.a + i, f.lda,
             f.tb == 'N' ? o.b + j : o.b + j * f.ldb, f.ldb, f.accumulate ? 1.0f : 0.0f,
             o.c + i * f.ldc + j, f.ldc);
}

}  // namespace

void teamProducts(const ProductForm& form, std::int64_t count,
                  const std::function<ProductOperands(std::int64_t index)>& operands) {
  if (count <= 0 || form.M <= 0 || form.N <= 0) return;
  const Blocks blocks(form);
  const std::int64_t each = blocks.count();
  parallelFor(count * each, 1, [&](std::int64_t first, std::int64_t last) {
    // On the caller (one block, or a team of one) the library would take the team itself.
    const CallerOnlyScope oneThread(true);
    std::int64_t index = -1;
    ProductOperands o;
    for (std::int64_t task = first; task < last; ++task) {
      if (task / each != index) {
        index = task / each;
        o = operands(index);
      }
      runBlock(form, blocks, task % each, o);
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
  const Blocks blocks(form);
  for (std::int64_t block = 0; block < blocks.count(); ++block) {
    runBlock(form, blocks, block, operands);
  }
}

}  // namespace coreml::mil
