#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace coreml::mil {

// C[M, N] = alpha · op(A)[M, K] · op(B)[K, N] (+ C when `accumulate`), op(X) being X or, for
// 'T', X stored transposed; leading dimensions as the library's product takes them.
struct ProductForm {
  char ta = 'N', tb = 'N';
  std::int64_t M = 0, N = 0, K = 0;
  std::int64_t lda = 0, ldb = 0, ldc = 0;
  float alpha = 1.0f;
  bool accumulate = false;
};

// Where one product of a batch reads its operands and writes its result.
struct ProductOperands {
  const float* a = nullptr;
  const float* b = nullptr;
  float* c = nullptr;
};

// Every product whose values must not depend on the team is computed in blocks of C of
// kProductBlockRows × kProductBlockColumns (the library's product: fewer columns where a product
// of a few hundred rows would give a team too few blocks), fixed by the shape, each one call
// of the chosen kernel on one thread. The library's own product on a team splits its sums over K by
// the team's size on some shapes, and on one thread it sums a block's values otherwise than the
// whole product's (another kernel for the last rows): the blocks are the same whoever runs
// them, so a product on the team, on the caller or inside a task gives the same bits.
constexpr std::int64_t kProductBlockRows = 128, kProductBlockColumns = 512;

// Query rows per task of an attention (scores, their softmax and the product with the values,
// each task on one thread): enough tasks to spread one short sequence over the team, rows
// enough for the products to run at speed.
constexpr std::int64_t kAttentionRows = 32;

// `count` products of one form, every block of every product spread over the team.
void teamProducts(const ProductForm& form, std::int64_t count,
                  const std::function<ProductOperands(std::int64_t index)>& operands);

// The blocks (or the tile kernel's parts) one product of the form is split into over a team.
std::int64_t teamProductBlocks(const ProductForm& form);

// One product, its blocks spread over the team.
void teamProduct(char ta, char tb, std::int64_t M, std::int64_t N, std::int64_t K, const float* A,
                 std::int64_t lda, const float* B, std::int64_t ldb, bool accumulate, float* C,
                 std::int64_t ldc);

// One product, its blocks one after the other on the calling thread (a task of a team that
// has its own split of the work).
void threadProduct(const ProductForm& form, const ProductOperands& operands);

// One product as a single block on the calling thread: one call of the library's product, or
// the tile kernel of `lanes` (8 or 16, as tileKernelLanes gave them; 0 for the library's) over
// the whole of it. For products already cut into blocks fixed by the shape (the panels of a
// packed weight), whose caller reads the unit once for all of its blocks: it takes no memory of
// its own on the tile kernel, where each of the library's calls takes and gives back its
// packing buffers.
void blockProduct(int lanes, const ProductForm& form, const ProductOperands& operands);

// Whether products run on the tile kernel (the unit chosen and the processor's vectors), and
// the layout it reads a weight panel in: strips of kPanelStripColumns columns, each
// [depth][kPanelStripColumns] (zeros past the last column), one after the other.
bool tileKernelChosen();
constexpr std::int64_t kPanelStripColumns = 16;
// The tile kernel's vectors as the unit is chosen now: 16 or 8 lanes, 0 for the library's
// product. A product reads it once and runs on it to the end (a unit chosen meanwhile serves
// the next).
int tileKernelLanes();

// C[rows, columns] (+ C when `accumulate`) = A[rows, depth] · P for a panel P [depth, columns]
// in the layout above, on the tile kernel of `lanes` (8 or 16, as tileKernelLanes gave them),
// on the calling thread: a packed weight decoded straight into the layout the kernel reads,
// with no other copy of either operand. Each value is summed in order over the depth, from C's
// value when `accumulate`.
void panelProduct(int lanes, std::int64_t rows, std::int64_t columns, std::int64_t depth,
                  const float* a, std::int64_t lda, const float* panel, float* c, std::int64_t ldc,
                  bool accumulate);

// A constant weight W [N, K] of products C = A · Wᵀ (a linear layer's), reordered once into
// the strips panelProduct reads: K in parts of kStripDepth values, each part its strips of
// kPanelStripColumns rows of W, [depth][kPanelStripColumns] (zeros past the last row), one
// after the other. A product from it packs none of A's rows and writes C's rows as the kernel
// sums them; W streams from memory in the order the kernel meets it.
constexpr std::int64_t kStripDepth = 1024;

class StripWeights {
 public:
  // Reorders `w` (N × K, rows K apart) on the team. Throws MLModelError when the memory
  // cannot be had.
  StripWeights(const float* w, std::int64_t N, std::int64_t K);
  ~StripWeights();
  StripWeights(const StripWeights&) = delete;
  StripWeights& operator=(const StripWeights&) = delete;

  // The bytes() of every StripWeights alive in the process: what the loads' reordered
  // weights hold, which the process's memory figures cannot tell apart from what the
  // allocator keeps.
  static std::size_t liveBytes() noexcept;

  std::int64_t rows() const noexcept { return rows_; }
  std::int64_t depth() const noexcept { return depth_; }
  std::size_t bytes() const noexcept { return bytes_; }
  // The strips of the part of K from `k0` (a multiple of kStripDepth).
  const float* part(std::int64_t k0) const noexcept {
    return values_.get() + k0 * strips() * kPanelStripColumns;
  }
  std::int64_t strips() const noexcept {
    return (rows_ + kPanelStripColumns - 1) / kPanelStripColumns;
  }
  // Whether these are the strips of `w` (rows() × depth(), rows depth() apart) bit for bit:
  // `w` is reordered again part by part, on the team, and each part compared with these.
  // Reads the whole of `w` unless a part differs; takes no memory but a part's.
  bool holdValuesOf(const float* w) const;

 private:
  std::int64_t rows_ = 0, depth_ = 0;
  std::size_t bytes_ = 0;
  std::unique_ptr<float, void (*)(void*)> values_{nullptr, nullptr};
};

// C[M, N] = A[M, K] · Wᵀ (+ bias[N] on every row) (rows of A `lda` apart, of C `ldc` apart)
// from W's strips, its blocks spread over the team: the same bits as teamProduct('N', 'T', …)
// with W as B on the tile kernel (the bias added to each sum after it), whoever runs which
// block, on the tile kernel of `lanes` (8 or 16, as tileKernelLanes gave them).
void stripProduct(const StripWeights& w, int lanes, std::int64_t M, const float* a,
                  std::int64_t lda, float* c, std::int64_t ldc, const float* bias = nullptr);

// The kernels the blocks choose from: the library's product, or the tile kernel for products
// whose A is not transposed where the processor has AVX2 and FMA, on 8-lane vectors (`avx2`)
// or, where it also has AVX-512, on 16-lane ones (`avx512`, which gives the same bits as
// `avx2`; on other processors it is `avx2`). `automatic` (the default) is the tile kernel on
// the widest vectors the processor has. Tests and benchmarks choose one to check or time
// each kernel on one machine.
enum class TeamProductUnit { library, avx2, avx512, automatic };
void chooseTeamProductUnit(TeamProductUnit unit);

}  // namespace coreml::mil
