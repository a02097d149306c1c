/*
 * Single-precision vector arithmetic, reductions, searches and matrix or complex layout changes
 * over strided arrays. Strides count elements and go through one helper that turns an element
 * number into an offset; several operations add a separate loop for contiguous data that does the
 * same arithmetic. Sums share a scheme of eight partial sums, and the mean and root-mean-square
 * functions build on them. Scalar operands arrive by pointer, and results of reductions are
 * written through one.
 */
#include "accelerate/VectorOps.h"

#include <cmath>
#include <limits>

namespace accelerate {
namespace {

// Single-precision sums of long vectors lose accuracy when accumulated in one register;
// eight interleaved partial sums (also what lets the compiler vectorise) keep the error
// close to that of a blocked sum.
template <typename F>
float blockedSum(const float* A, vDSP_Stride IA, vDSP_Length N, F term) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  vDSP_Length n = 0;
  // The n + 8 <= N form avoids N - 8, which would wrap for short vectors because the length is
  // unsigned.
  if (IA == 1) {
    for (; n + 8 <= N; n += 8)
      for (int k = 0; k < 8; ++k) acc[k] += term(A[n + k]);
  }
  // Handles the tail, or the whole vector when strided. Using n & 7 keeps each element in the lane
  // the block loop would give it, so both paths group terms alike: with N = 10, elements 8 and 9
  // go to lanes 0 and 1.
  for (; n < N; ++n) acc[n & 7] += term(A[static_cast<vDSP_Stride>(n) * IA]);
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// Converts n to the signed type before multiplying, so a negative stride walks backwards from the
// pointer: n = 2 with s = -3 gives -6.
inline vDSP_Stride at(vDSP_Length n, vDSP_Stride s) { return static_cast<vDSP_Stride>(n) * s; }

}  // namespace

void vDSP_vsma(const float* A, vDSP_Stride IA, const float* B, const float* C, vDSP_Stride IC,
               float* D, vDSP_Stride ID, vDSP_Length N) {
  // Reading the scalar once keeps it constant even if D overlaps B; the other scalar operations
  // copy theirs for the same effect.
  const float b = *B;
  if (IA == 1 && IC == 1 && ID == 1) {
    for (vDSP_Length n = 0; n < N; ++n) D[n] = A[n] * b + C[n];
    return;
  }
  for (vDSP_Length n = 0; n < N; ++n) D[at(n, ID)] = A[at(n, IA)] * b + C[at(n, IC)];
}

void vDSP_vma(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, const float* C,
              vDSP_Stride IC, float* D, vDSP_Stride ID, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) D[at(n, ID)] = A[at(n, IA)] * B[at(n, IB)] + C[at(n, IC)];
}

void vDSP_vmul(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length N) {
  if (IA == 1 && IB == 1 && IC == 1) {
    for (vDSP_Length n = 0; n < N; ++n) C[n] = A[n] * B[n];
    return;
  }
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = A[at(n, IA)] * B[at(n, IB)];
}

void vDSP_vadd(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length N) {
  if (IA == 1 && IB == 1 && IC == 1) {
    for (vDSP_Length n = 0; n < N; ++n) C[n] = A[n] + B[n];
    return;
  }
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = A[at(n, IA)] + B[at(n, IB)];
}

// The first operand is the one subtracted: A = {1} and B = {5} give 4. Swapping the arguments
// flips the sign.
void vDSP_vsub(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = B[at(n, IB)] - A[at(n, IA)];
}

// The first operand is the divisor: A = {2} and B = {10} give 5. Zeros in A are not checked and
// yield infinity or NaN.
void vDSP_vdiv(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
               vDSP_Stride IC, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = B[at(n, IB)] / A[at(n, IA)];
}

void vDSP_vsmul(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC,
                vDSP_Length N) {
  const float b = *B;
  if (IA == 1 && IC == 1) {
    for (vDSP_Length n = 0; n < N; ++n) C[n] = A[n] * b;
    return;
  }
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = A[at(n, IA)] * b;
}

void vDSP_vsdiv(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC,
                vDSP_Length N) {
  const float b = *B;
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = A[at(n, IA)] / b;
}

void vDSP_vsadd(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC,
                vDSP_Length N) {
  const float b = *B;
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = A[at(n, IA)] + b;
}

// Unlike vDSP_vsma, the addend C is a single scalar here, not a vector.
void vDSP_vsmsa(const float* A, vDSP_Stride IA, const float* B, const float* C, float* D,
                vDSP_Stride ID, vDSP_Length N) {
  const float b = *B, c = *C;
  for (vDSP_Length n = 0; n < N; ++n) D[at(n, ID)] = A[at(n, IA)] * b + c;
}

void vDSP_vsq(const float* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N) {
  if (IA == 1 && IC == 1) {
    for (vDSP_Length n = 0; n < N; ++n) C[n] = A[n] * A[n];
    return;
  }
  for (vDSP_Length n = 0; n < N; ++n) {
    const float a = A[at(n, IA)];
    C[at(n, IC)] = a * a;
  }
}

void vDSP_vabs(const float* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = std::fabs(A[at(n, IA)]);
}

void vDSP_vneg(const float* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = -A[at(n, IA)];
}

void vDSP_vclr(float* C, vDSP_Stride IC, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = 0.0f;
}

void vDSP_vfill(const float* A, float* C, vDSP_Stride IC, vDSP_Length N) {
  const float a = *A;
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = a;
}

// The upper limit is applied last, so if *B exceeds *C every ordinary number becomes *C. A NaN
// fails both comparisons and passes through unchanged.
void vDSP_vclip(const float* A, vDSP_Stride IA, const float* B, const float* C, float* D,
                vDSP_Stride ID, vDSP_Length N) {
  const float lo = *B, hi = *C;
  for (vDSP_Length n = 0; n < N; ++n) {
    float a = A[at(n, IA)];
    if (a < lo) a = lo;
    if (a > hi) a = hi;
    D[at(n, ID)] = a;
  }
}

void vDSP_vthr(const float* A, vDSP_Stride IA, const float* B, float* C, vDSP_Stride IC,
               vDSP_Length N) {
  const float b = *B;
  for (vDSP_Length n = 0; n < N; ++n) {
    const float a = A[at(n, IA)];
    // A NaN input fails the comparison and is replaced by the threshold, whereas vDSP_vclip would
    // let it through.
    C[at(n, IC)] = a >= b ? a : b;
  }
}

void vDSP_vspdp(const float* A, vDSP_Stride IA, double* C, vDSP_Stride IC, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = A[at(n, IA)];
}

// Narrowing rounds to float precision, while the opposite conversion in vDSP_vspdp is exact.
void vDSP_vdpsp(const double* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = static_cast<float>(A[at(n, IA)]);
}

void vDSP_sve(const float* A, vDSP_Stride IA, float* C, vDSP_Length N) {
  *C = blockedSum(A, IA, N, [](float a) { return a; });
}

void vDSP_svesq(const float* A, vDSP_Stride IA, float* C, vDSP_Length N) {
  *C = blockedSum(A, IA, N, [](float a) { return a * a; });
}

void vDSP_meanv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N) {
  // An empty vector has mean 0 here; without this branch the division would be 0 / 0.
  if (N == 0) {
    *C = 0.0f;
    return;
  }
  vDSP_sve(A, IA, C, N);
  *C /= static_cast<float>(N);
}

void vDSP_measqv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N) {
  if (N == 0) {
    *C = 0.0f;
    return;
  }
  vDSP_svesq(A, IA, C, N);
  *C /= static_cast<float>(N);
}

// Takes the root of the mean square in place, so an empty vector gives 0. For {3, 4} the mean
// square is 12.5 and the result about 3.54.
void vDSP_rmsqv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N) {
  vDSP_measqv(A, IA, C, N);
  *C = std::sqrt(*C);
}

// Uses the lane layout of blockedSum, written out because that helper takes only one input. The
// block loop needs both strides to be 1; otherwise the second loop does all the work with the same
// grouping.
void vDSP_dotpr(const float* A, vDSP_Stride IA, const float* B, vDSP_Stride IB, float* C,
                vDSP_Length N) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  vDSP_Length n = 0;
  if (IA == 1 && IB == 1) {
    for (; n + 8 <= N; n += 8)
      for (int k = 0; k < 8; ++k) acc[k] += A[n + k] * B[n + k];
  }
  for (; n < N; ++n) acc[n & 7] += A[at(n, IA)] * B[at(n, IB)];
  *C = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

void vDSP_maxv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N) {
  vDSP_Length i;
  vDSP_maxvi(A, IA, C, &i, N);
}

// The strict comparison keeps the first of equal maxima and never selects a NaN. An empty vector
// yields negative infinity and index 0.
void vDSP_maxvi(const float* A, vDSP_Stride IA, float* C, vDSP_Length* I, vDSP_Length N) {
  float best = -std::numeric_limits<float>::infinity();
  vDSP_Length index = 0;
  for (vDSP_Length n = 0; n < N; ++n) {
    const float a = A[at(n, IA)];
    if (a > best) {
      best = a;
      index = n;
    }
  }
  *C = best;
  *I = index * static_cast<vDSP_Length>(IA);
}

void vDSP_minv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N) {
  vDSP_Length i;
  vDSP_minvi(A, IA, C, &i, N);
}

// Mirror of vDSP_maxvi: the first of equal minima wins, NaNs are skipped, and an empty vector
// yields positive infinity and index 0.
void vDSP_minvi(const float* A, vDSP_Stride IA, float* C, vDSP_Length* I, vDSP_Length N) {
  float best = std::numeric_limits<float>::infinity();
  vDSP_Length index = 0;
  for (vDSP_Length n = 0; n < N; ++n) {
    const float a = A[at(n, IA)];
    if (a < best) {
      best = a;
      index = n;
    }
  }
  *C = best;
  *I = index * static_cast<vDSP_Length>(IA);
}

void vDSP_maxmgv(const float* A, vDSP_Stride IA, float* C, vDSP_Length N) {
  // Magnitudes are never negative, so 0 is a valid start and also the answer for an empty vector.
  float best = 0.0f;
  for (vDSP_Length n = 0; n < N; ++n) {
    const float a = std::fabs(A[at(n, IA)]);
    if (a > best) best = a;
  }
  *C = best;
}

// Copies N rows of M elements. TA and TC are the distances between row starts, not the gaps after
// each row: with M = 2 and TA = 5, row 1 starts at A + 5.
void vDSP_mmov(const float* A, float* C, vDSP_Length M, vDSP_Length N, vDSP_Length TA,
               vDSP_Length TC) {
  for (vDSP_Length r = 0; r < N; ++r) {
    const float* src = A + r * TA;
    float* dst = C + r * TC;
    for (vDSP_Length c = 0; c < M; ++c) dst[c] = src[c];
  }
}

// With M = 2 and N = 3, A = {1, 2, 3, 4, 5, 6} becomes C = {1, 3, 5, 2, 4, 6}. C must not overlap
// A, since early writes would replace elements still to be read.
void vDSP_mtrans(const float* A, vDSP_Stride IA, float* C, vDSP_Stride IC, vDSP_Length M,
                 vDSP_Length N) {
  // C has M rows and N columns; A has N rows and M columns.
  for (vDSP_Length m = 0; m < M; ++m)
    for (vDSP_Length n = 0; n < N; ++n) C[at(m * N + n, IC)] = A[at(n * M + m, IA)];
}

// IC counts floats, not complex values, so tightly packed pairs need IC = 2: element 3 is then
// read from c[6] and c[7]. IZ counts elements of each separate array.
void vDSP_ctoz(const DSPComplex* C, vDSP_Stride IC, const DSPSplitComplex* Z, vDSP_Stride IZ,
               vDSP_Length N) {
  const float* c = reinterpret_cast<const float*>(C);
  for (vDSP_Length n = 0; n < N; ++n) {
    Z->realp[at(n, IZ)] = c[at(n, IC)];
    Z->imagp[at(n, IZ)] = c[at(n, IC) + 1];
  }
}

// Inverse of vDSP_ctoz with the same stride units; an IC of 1 would make each pair overwrite half
// of the one before.
void vDSP_ztoc(const DSPSplitComplex* Z, vDSP_Stride IZ, DSPComplex* C, vDSP_Stride IC,
               vDSP_Length N) {
  float* c = reinterpret_cast<float*>(C);
  for (vDSP_Length n = 0; n < N; ++n) {
    c[at(n, IC)] = Z->realp[at(n, IZ)];
    c[at(n, IC) + 1] = Z->imagp[at(n, IZ)];
  }
}

// Gives squared magnitudes, without a square root: 3 + 4i yields 25. Both parts are loaded before
// the store, so C may be one of A's arrays when the strides match.
void vDSP_zvmags(const DSPSplitComplex* A, vDSP_Stride IA, float* C, vDSP_Stride IC,
                 vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) {
    const float re = A->realp[at(n, IA)], im = A->imagp[at(n, IA)];
    C[at(n, IC)] = re * re + im * im;
  }
}

}  // namespace accelerate
