/*
 * Computes matrix products, passing dense ones to OpenBLAS under one process-wide lock held for
 * the length of the call. Strided vDSP products run in a plain loop that needs no lock. The lock
 * is private to these helpers, so code calling cblas functions directly is not serialized with
 * them.
 */
#include "accelerate/Blas.h"

#include <mutex>

namespace accelerate {

namespace {

// Debian's single-threaded OpenBLAS keeps one unlocked pool of work buffers: two threads
// multiplying at once corrupt each other's products. Every call made here takes this lock
// (the Core ML runtime does its products through oneDNN and makes no OpenBLAS calls).
std::mutex& blasMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void vDSP_mmul(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length M, vDSP_Length N, vDSP_Length P) {
  if (M == 0 || N == 0) return;
  // An empty sum is zero, so C is still written, at its own stride.
  if (P == 0) {
    for (vDSP_Length i = 0; i < M * N; ++i) C[static_cast<vDSP_Stride>(i) * IC] = 0.0f;
    return;
  }
  const int m = static_cast<int>(M), n = static_cast<int>(N), p = static_cast<int>(P);
  if (IA == 1 && IB == 1 && IC == 1) {
    std::lock_guard<std::mutex> lock(blasMutex());
    // With N = 1, B and C are contiguous vectors, so a matrix-vector product gives the same
    // result.
    if (N == 1) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, m, p, 1.0f, A, p, B, 1, 0.0f, C, 1);
    } else {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, p, 1.0f, A, p, B, n, 0.0f, C, n);
    }
    return;
  }
  // Strides scale the flat row-major index: with P = 3 and IA = 2, row 1, column 2 of A is at (1 *
  // 3 + 2) * 2 = 10. C is written during the loop, so it must not overlap A or B.
  for (vDSP_Length i = 0; i < M; ++i) {
    for (vDSP_Length j = 0; j < N; ++j) {
      float sum = 0.0f;
      for (vDSP_Length k = 0; k < P; ++k)
        sum += A[static_cast<vDSP_Stride>(i * P + k) * IA] *
               B[static_cast<vDSP_Stride>(k * N + j) * IB];
      C[static_cast<vDSP_Stride>(i * N + j) * IC] = sum;
    }
  }
}

void sgemm(bool transposeA, bool transposeB, int M, int N, int K, float alpha, const float* A,
           int lda, const float* B, int ldb, float beta, float* C, int ldc) {
  if (M <= 0 || N <= 0) return;
  std::lock_guard<std::mutex> lock(blasMutex());
  cblas_sgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans,
              transposeB ? CblasTrans : CblasNoTrans, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void dgemm(bool transposeA, bool transposeB, int M, int N, int K, double alpha, const double* A,
           int lda, const double* B, int ldb, double beta, double* C, int ldc) {
  if (M <= 0 || N <= 0) return;
  std::lock_guard<std::mutex> lock(blasMutex());
  cblas_dgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans,
              transposeB ? CblasTrans : CblasNoTrans, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void dgemv(bool transposeA, int M, int N, double alpha, const double* A, int lda, const double* x,
           double beta, double* y) {
  // M and N describe A as stored: when transposed, x holds M elements and y holds N.
  if (M <= 0 || N <= 0) return;
  std::lock_guard<std::mutex> lock(blasMutex());
  cblas_dgemv(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, M, N, alpha, A, lda, x, 1,
              beta, y, 1);
}

}  // namespace accelerate
