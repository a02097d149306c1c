/*
 * Double-precision counterparts of the strided vector operations: elementwise arithmetic, sums and
 * searches for the extreme value. Two-operand functions pass a small lambda to one shared loop,
 * and the maximum and minimum searches share another that takes a start value and a comparison.
 * Sums here run in element order through a single accumulator, not eight lanes as in the float
 * versions.
 */
#include <limits>

#include "accelerate/VectorOps.h"

namespace accelerate {
namespace {

inline vDSP_Stride at(vDSP_Length n, vDSP_Stride s) { return static_cast<vDSP_Stride>(n) * s; }

// Hands op the elements in argument order, A first, so each lambda decides which operand is
// subtracted or divides. Both are read before the store, so C may be the same array as A or B when
// the strides match.
template <typename Op>
void binary(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
            vDSP_Stride IC, vDSP_Length N, Op op) {
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = op(A[at(n, IA)], B[at(n, IB)]);
}

// start must be a value that ordinary numbers beat, and better must be a strict comparison so that
// the first of equal elements is kept. If nothing beats start, as with an empty vector, the result
// is start with index 0.
template <typename Better>
void extremum(const double* A, vDSP_Stride IA, double* C, vDSP_Length* I, vDSP_Length N,
              double start, Better better) {
  double best = start;
  vDSP_Length index = 0;
  for (vDSP_Length n = 0; n < N; ++n) {
    const double a = A[at(n, IA)];
    if (better(a, best)) {
      best = a;
      index = n;
    }
  }
  *C = best;
  *I = index * static_cast<vDSP_Length>(IA);
}

}  // namespace

void vDSP_vaddD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                vDSP_Stride IC, vDSP_Length N) {
  binary(A, IA, B, IB, C, IC, N, [](double a, double b) { return a + b; });
}
void vDSP_vsubD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                vDSP_Stride IC, vDSP_Length N) {
  // Computes B minus A, so A = {2} and B = {7} give 5.
  binary(A, IA, B, IB, C, IC, N, [](double a, double b) { return b - a; });
}
void vDSP_vmulD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                vDSP_Stride IC, vDSP_Length N) {
  binary(A, IA, B, IB, C, IC, N, [](double a, double b) { return a * b; });
}
void vDSP_vdivD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                vDSP_Stride IC, vDSP_Length N) {
  // A holds the divisors: A = {4} and B = {12} give 3.
  binary(A, IA, B, IB, C, IC, N, [](double a, double b) { return b / a; });
}
void vDSP_vsmulD(const double* A, vDSP_Stride IA, const double* B, double* C, vDSP_Stride IC,
                 vDSP_Length N) {
  const double b = *B;
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = A[at(n, IA)] * b;
}
void vDSP_vsmaD(const double* A, vDSP_Stride IA, const double* B, const double* C, vDSP_Stride IC,
                double* D, vDSP_Stride ID, vDSP_Length N) {
  const double b = *B;
  for (vDSP_Length n = 0; n < N; ++n) D[at(n, ID)] = A[at(n, IA)] * b + C[at(n, IC)];
}
void vDSP_vmaD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, const double* C,
               vDSP_Stride IC, double* D, vDSP_Stride ID, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) D[at(n, ID)] = A[at(n, IA)] * B[at(n, IB)] + C[at(n, IC)];
}
void vDSP_vclrD(double* C, vDSP_Stride IC, vDSP_Length N) {
  for (vDSP_Length n = 0; n < N; ++n) C[at(n, IC)] = 0.0;
}
// An empty vector gives 0. C is written only once the loop has finished, so it may point into A.
void vDSP_sveD(const double* A, vDSP_Stride IA, double* C, vDSP_Length N) {
  double sum = 0;
  for (vDSP_Length n = 0; n < N; ++n) sum += A[at(n, IA)];
  *C = sum;
}
void vDSP_svesqD(const double* A, vDSP_Stride IA, double* C, vDSP_Length N) {
  double sum = 0;
  for (vDSP_Length n = 0; n < N; ++n) sum += A[at(n, IA)] * A[at(n, IA)];
  *C = sum;
}
void vDSP_dotprD(const double* A, vDSP_Stride IA, const double* B, vDSP_Stride IB, double* C,
                 vDSP_Length N) {
  double sum = 0;
  for (vDSP_Length n = 0; n < N; ++n) sum += A[at(n, IA)] * B[at(n, IB)];
  *C = sum;
}
// Starts from negative infinity so that any finite element replaces it; NaNs fail the comparison
// and are passed over.
void vDSP_maxviD(const double* A, vDSP_Stride IA, double* C, vDSP_Length* I, vDSP_Length N) {
  extremum(A, IA, C, I, N, -std::numeric_limits<double>::infinity(),
           [](double a, double best) { return a > best; });
}
// Same search as the maximum with the start value and comparison reversed: {3, 1, 1} at stride 1
// gives 1 with index 1.
void vDSP_minviD(const double* A, vDSP_Stride IA, double* C, vDSP_Length* I, vDSP_Length N) {
  extremum(A, IA, C, I, N, std::numeric_limits<double>::infinity(),
           [](double a, double best) { return a < best; });
}

}  // namespace accelerate
