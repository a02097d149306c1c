#pragma once

#include <cblas.h>

#include "accelerate/Types.h"

// Matrix products. The CBLAS interface (cblas_sgemm, cblas_scopy, …) comes from OpenBLAS
// through <cblas.h>, under its standard names; the helpers below give the platform's vDSP
// form and a row-major shorthand.
namespace accelerate {

// C (M×N) = A (M×P) · B (P×N), all row-major; IA, IB, IC are element strides (1 for dense
// matrices). Dense operands go to BLAS; strided ones take a plain loop.
void vDSP_mmul(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length M, vDSP_Length N, vDSP_Length P);

// C = alpha · op(A) · op(B) + beta · C, row-major, with op chosen by the transpose flags:
// A is M×K after op, B is K×N after op, C is M×N; lda/ldb/ldc are the row lengths of the
// stored matrices.
void sgemm(bool transposeA, bool transposeB, int M, int N, int K, float alpha, const float* A,
           int lda, const float* B, int ldb, float beta, float* C, int ldc);
// The same in double precision.
void dgemm(bool transposeA, bool transposeB, int M, int N, int K, double alpha, const double* A,
           int lda, const double* B, int ldb, double beta, double* C, int ldc);
// y = alpha · op(A) · x + beta · y, row-major; A is stored M×N with row length lda.
void dgemv(bool transposeA, int M, int N, double alpha, const double* A, int lda, const double* x,
           double beta, double* y);

}  // namespace accelerate
