/*
 * Checks the matrix routines against a plain triple loop and small products worked out by hand.
 * Random inputs come from fixed seeds, so a failure can be repeated. The tests cover plain and
 * strided products, transposed operands and the scaling of what is already in the output buffer.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "accelerate/Blas.h"

using namespace accelerate;

namespace {

std::vector<float> randomMatrix(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> m(n);
  for (auto& v : m) v = d(rng);
  return m;
}

// C = A (M×P) · B (P×N), row-major, in double.
std::vector<double> naive(const std::vector<float>& A, const std::vector<float>& B, int M, int N,
                          int P) {
  // Summing in double keeps the reference's rounding error far below that of the float results it
  // is compared with.
  std::vector<double> C(static_cast<std::size_t>(M) * N, 0.0);
  for (int i = 0; i < M; ++i)
    for (int j = 0; j < N; ++j)
      for (int k = 0; k < P; ++k) C[i * N + j] += double(A[i * P + k]) * B[k * N + j];
  return C;
}

}  // namespace

TEST(BlasTest, MmulMatchesANaiveProductForMatricesAndVectors) {
  struct Shape {
    int M, N, P;
  };
  // Includes the front end's filterbank product (80 bands × 257 bins times one spectrum).
  for (const Shape& s : {Shape{1, 1, 1}, Shape{3, 5, 7}, Shape{80, 1, 257}, Shape{128, 1, 257},
                         Shape{64, 33, 100}}) {
    const auto A = randomMatrix(std::size_t(s.M) * s.P, 1);
    const auto B = randomMatrix(std::size_t(s.P) * s.N, 2);
    // The fill value of 99 would show up in the result if the product were added to the output
    // instead of replacing it.
    std::vector<float> C(std::size_t(s.M) * s.N, 99.0f);
    vDSP_mmul(A.data(), 1, B.data(), 1, C.data(), 1, s.M, s.N, s.P);
    const auto expected = naive(A, B, s.M, s.N, s.P);
    for (std::size_t i = 0; i < C.size(); ++i)
      ASSERT_NEAR(C[i], expected[i], 1e-4 * s.P) << s.M << "x" << s.N << "x" << s.P << " @" << i;
  }
}

TEST(BlasTest, MmulHonoursElementStrides) {
  const int M = 2, N = 3, P = 4;
  // A is spread over every second slot, with zeros between, and C is written the same way into a
  // buffer of -7. Reading A without its stride would pick up the zeros; writing C without its
  // stride would overwrite gaps that must still hold -7.
  const auto A = randomMatrix(M * P, 3), B = randomMatrix(P * N, 4);
  std::vector<float> A2(2 * A.size()), C2(2 * M * N, -7.0f);
  for (std::size_t i = 0; i < A.size(); ++i) A2[2 * i] = A[i];
  vDSP_mmul(A2.data(), 2, B.data(), 1, C2.data(), 2, M, N, P);
  const auto expected = naive(A, B, M, N, P);
  for (int i = 0; i < M * N; ++i) {
    EXPECT_NEAR(C2[2 * i], expected[i], 1e-5);
    EXPECT_EQ(C2[2 * i + 1], -7.0f);
  }
}

TEST(BlasTest, SgemmTransposesAndAccumulates) {
  const int M = 4, N = 3, K = 5;
  const auto At = randomMatrix(K * M, 5);  // stored K×M, used transposed
  const auto B = randomMatrix(K * N, 6);
  std::vector<float> A(M * K);
  // The reference has no transpose option, so it gets an explicitly transposed copy with A[i][k] =
  // At[k][i].
  for (int i = 0; i < M; ++i)
    for (int k = 0; k < K; ++k) A[i * K + k] = At[k * M + i];
  const auto expected = naive(A, B, M, N, K);
  std::vector<float> C(M * N, 1.0f);
  // The leading dimension of the first operand is its row length as stored, M, even though it is
  // used transposed. C starts at 1 and is scaled by 0.5, so each entry must be twice the product
  // plus 0.5.
  sgemm(true, false, M, N, K, 2.0f, At.data(), M, B.data(), N, 0.5f, C.data(), N);
  for (int i = 0; i < M * N; ++i) EXPECT_NEAR(C[i], 2.0 * expected[i] + 0.5, 1e-5);
}

TEST(BlasTest, DoublePrecisionProductsTransposeAndAccumulate) {
  // A (3×2) and B (3×2): Aᵀ·B is 2×2; A·Bᵀ is 3×3.
  const std::vector<double> A = {1, 2, 3, 4, 5, 6};
  const std::vector<double> B = {1, 0, 0, 1, 1, 1};
  // Starting from ones with a factor of 1 shows that old values are kept: the first entry is 1 +
  // (1·1 + 3·0 + 5·1) = 7. The values are small whole numbers, exact in double, so they can be
  // compared for equality.
  std::vector<double> C(4, 1.0);
  dgemm(true, false, 2, 2, 3, 1.0, A.data(), 2, B.data(), 2, 1.0, C.data(), 2);
  EXPECT_EQ(C, (std::vector<double>{1 + 1 + 0 + 5, 1 + 0 + 3 + 5, 1 + 2 + 0 + 6, 1 + 0 + 4 + 6}));
  std::vector<double> D(9, 0.0);
  // The result is now 3×3, so its leading dimension is 3. The last entry of the first row is 2 ·
  // (1·1 + 2·1) = 6.
  dgemm(false, true, 3, 3, 2, 2.0, A.data(), 2, B.data(), 2, 0.0, D.data(), 3);
  EXPECT_EQ(D, (std::vector<double>{2, 4, 6, 6, 8, 14, 10, 12, 22}));
  // Column sums through the transposed matrix-vector product.
  const std::vector<double> ones(3, 1.0);
  // Transposed, the 3×2 matrix takes a vector of 3 and gives 2 sums: 1 + 3 + 5 = 9 and 2 + 4 + 6 =
  // 12.
  std::vector<double> sums(2, 0.0);
  dgemv(true, 3, 2, 1.0, A.data(), 2, ones.data(), 0.0, sums.data());
  EXPECT_EQ(sums, (std::vector<double>{9, 12}));
}
