#pragma once

#include <memory>

#include "accelerate/Types.h"

// Radix-2 FFTs shaped like the platform's vDSP_fft family.
//
// Real transform (vDSP_fft_zrip), length N = 2^log2n, in place on N/2 split-complex values:
// - Input packing: x[2k] in realp[k], x[2k+1] in imagp[k] (what vDSP_ctoz of the signal gives).
// - Forward output, scaled by 2 relative to the mathematical DFT X:
//     realp[0] = 2·Re X[0] (DC), imagp[0] = 2·Re X[N/2] (Nyquist),
//     realp[k] + i·imagp[k] = 2·X[k] for k = 1 … N/2 − 1.
// - Inverse: takes that packed layout and returns, in the even/odd packing, the unscaled
//   sum Σ_k Y[k]·e^(+2πi·kn/N) over the Hermitian-extended spectrum. So forward then inverse
//   gives 2N·x.
// Complex transform (vDSP_fft_zip), length 2^log2n, in place, unscaled in both directions.
namespace accelerate {

enum FFTDirection { kFFTDirection_Forward = +1, kFFTDirection_Inverse = -1 };
constexpr FFTDirection FFT_FORWARD = kFFTDirection_Forward;
constexpr FFTDirection FFT_INVERSE = kFFTDirection_Inverse;
enum FFTRadix { kFFTRadix2 = 0, kFFTRadix3 = 1, kFFTRadix5 = 2 };
constexpr FFTRadix FFT_RADIX2 = kFFTRadix2;

struct OpaqueFFTSetup;
using FFTSetup = OpaqueFFTSetup*;

// A set-up serves every length up to 2^log2n. Only radix 2 is offered; log2n must be in
// 1 … 24. Returns null otherwise.
FFTSetup vDSP_create_fftsetup(vDSP_Length log2n, FFTRadix radix);
void vDSP_destroy_fftsetup(FFTSetup setup);

// `stride` is the element stride within the split-complex arrays. Does nothing when the
// set-up is null or log2n exceeds it.
void vDSP_fft_zrip(FFTSetup setup, const DSPSplitComplex* data, vDSP_Stride stride,
                   vDSP_Length log2n, FFTDirection direction);
void vDSP_fft_zip(FFTSetup setup, const DSPSplitComplex* data, vDSP_Stride stride,
                  vDSP_Length log2n, FFTDirection direction);

struct FFTSetupDeleter {
  void operator()(FFTSetup s) const { vDSP_destroy_fftsetup(s); }
};
using FFTSetupPtr = std::unique_ptr<OpaqueFFTSetup, FFTSetupDeleter>;

}  // namespace accelerate
