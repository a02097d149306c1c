#pragma once

#include "accelerate/Types.h"

// Single-precision vector routines with the argument order and stride conventions of the
// platform's vDSP family, so that code written against it reads the same here. Every
// stride is in elements; every routine is a no-op for N = 0.
namespace accelerate {

// D[n] = A[n] * B + C[n]  (B is a scalar)
void vDSP_vsma(const float* A, vDSP_Stride IA, const float* B, const float* C, vDSP_Stride IC,
               float* D, vDSP_Stride ID, vDSP_Length N);
// D[n] = A[n] * B[n] + C[n]
void vDSP_vma(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, const float* C,
              vDSP_Stride IC, float* D, vDSP_Stride ID, vDSP_Length N);
// C[n] = A[n] * B[n]
void vDSP_vmul(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length N);
// C[n] = A[n] + B[n]
void vDSP_vadd(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length N);
// C[n] = B[n] - A[n]  (the platform's operand order: the first vector is subtracted)
void vDSP_vsub(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length N);
// C[n] = B[n] / A[n]  (the platform's operand order: the first vector is the divisor)
void vDSP_vdiv(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length N);
// C[n] = A[n] * B
void vDSP_vsmul(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC,
                vDSP_Length N);
// C[n] = A[n] / B
void vDSP_vsdiv(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC,
                vDSP_Length N);
// C[n] = A[n] + B
void vDSP_vsadd(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC,
                vDSP_Length N);
// D[n] = A[n] * B + C  (B and C scalars)
void vDSP_vsmsa(const float* A, vDSP_Stride IA, const float* B, const float* C, float* D,
                vDSP_Stride ID, vDSP_Length N);
// C[n] = A[n]^2
void vDSP_vsq(const float* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N);
// C[n] = |A[n]|
void vDSP_vabs(const float* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N);
// C[n] = -A[n]
void vDSP_vneg(const float* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N);
// C[n] = 0
void vDSP_vclr(float* C, vDSP_Stride IC, vDSP_Length N);
// C[n] = A
void vDSP_vfill(const float* A, float* C, vDSP_Stride IC, vDSP_Length N);
// D[n] = A[n] clamped to [B, C]
void vDSP_vclip(const float* A, vDSP_Stride IA, const float* B, const float* C, float* D,
                vDSP_Stride ID, vDSP_Length N);
// C[n] = A[n] when A[n] >= B, else B
void vDSP_vthr(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC,
               vDSP_Length N);
// Widening and narrowing copies.
void vDSP_vspdp(const float* A, vDSP_Stride IA, double* C, vDSP_Stride IC, vDSP_Length N);
void vDSP_vdpsp(const double* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N);

// Reductions. Sums are accumulated in single precision in blocks, so results may differ
// from a sequential sum in the last bits.
void vDSP_sve(const float* A, vDSP_Stride IA, float* C, vDSP_Length N);     // sum
void vDSP_svesq(const float* A, vDSP_Stride IA, float* C, vDSP_Length N);   // sum of squares
void vDSP_meanv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N);   // mean (0 when N = 0)
void vDSP_measqv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N);  // mean of squares
void vDSP_rmsqv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N);   // root mean square
void vDSP_dotpr(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
                vDSP_Length N);
// Largest / smallest value. The "i" forms also give the position of the first such value
// as an element offset (index × stride), as the platform does; for N = 0 the value is
// -inf (max) or +inf (min) and the index 0. NaN elements are skipped by the ordered
// comparison; among equal values the first wins.
void vDSP_maxv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N);
void vDSP_maxvi(const float* A, vDSP_Stride IA, float* C, vDSP_Length* I, vDSP_Length N);
void vDSP_minv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N);
void vDSP_minvi(const float* A, vDSP_Stride IA, float* C, vDSP_Length* I, vDSP_Length N);
// Largest / smallest magnitude.
void vDSP_maxmgv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N);

// Copies an N-row by M-column sub-matrix of A (rows TA elements apart) into C (rows TC
// elements apart). Note the platform's argument order: columns before rows.
void vDSP_mmov(const float* A, float* C, vDSP_Length M, vDSP_Length N, vDSP_Length TA,
               vDSP_Length TC);
// C (N×M) = transpose of A (M×N), both row-major and contiguous.
void vDSP_mtrans(const float* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length M,
                 vDSP_Length N);

// Interleaved complex <-> split complex. IC/IZ are strides in complex elements for the
// split side; IC for the interleaved side counts floats (2 means contiguous), as the
// platform defines it.
void vDSP_ctoz(const DSPComplex* C, vDSP_Stride IC, const DSPSplitComplex* Z, vDSP_Stride IZ,
               vDSP_Length N);
void vDSP_ztoc(const DSPSplitComplex* Z, vDSP_Stride IZ, DSPComplex* C, vDSP_Stride IC,
               vDSP_Length N);
// C[n] = re[n]^2 + im[n]^2
void vDSP_zvmags(const DSPSplitComplex* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N);

// Double-precision forms, for the work that needs the range (the "D" suffix, same rules).
void vDSP_vaddD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                vDSP_Stride IC, vDSP_Length N);
void vDSP_vsubD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                vDSP_Stride IC, vDSP_Length N);  // C = B - A
void vDSP_vmulD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                vDSP_Stride IC, vDSP_Length N);
void vDSP_vdivD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                vDSP_Stride IC, vDSP_Length N);  // C = B / A
void vDSP_vsmulD(const double* A, vDSP_Stride IA, const double* B, double* C, vDSP_Stride IC,
                 vDSP_Length N);
void vDSP_vsmaD(const double* A, vDSP_Stride IA, const double* B, const double* C, vDSP_Stride IC,
                double* D, vDSP_Stride ID, vDSP_Length N);
void vDSP_vmaD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, const double* C,
               vDSP_Stride IC, double* D, vDSP_Stride ID, vDSP_Length N);
void vDSP_vclrD(double* C, vDSP_Stride IC, vDSP_Length N);
void vDSP_sveD(const double* A, vDSP_Stride IA, double* C, vDSP_Length N);
void vDSP_svesqD(const double* A, vDSP_Stride IA, double* C, vDSP_Length N);
void vDSP_dotprD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                 vDSP_Length N);
void vDSP_maxviD(const double* A, vDSP_Stride IA, double* C, vDSP_Length* I, vDSP_Length N);
void vDSP_minviD(const double* A, vDSP_Stride IA, double* C, vDSP_Length* I, vDSP_Length N);

}  // namespace accelerate
