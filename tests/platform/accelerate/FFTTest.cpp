/*
 * Pins down the scaling and data layout of the radix-2 FFTs, which work in place on split-complex
 * data. Real signals are first split into even and odd samples, transformed in packed form, and
 * then checked against a direct sum or joined again after an inverse. One setup is made for a
 * largest length and reused for shorter ones, and requests outside its range are checked too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "accelerate/FFT.h"
#include "accelerate/VectorOps.h"

using namespace accelerate;

namespace {

// Stops at bin n/2 because the upper bins of a real signal are conjugates of the lower ones.
std::vector<std::complex<double>> realDFT(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t j = 0; j < n; ++j)
      sum += double(x[j]) * std::polar(1.0, -2.0 * M_PI * double(j) * double(k) / double(n));
    out[k] = sum;
  }
  return out;
}

}  // namespace

TEST(FFTTest, RealForwardIsTwiceTheDFTInPackedForm) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1, 1);
  FFTSetupPtr setup(vDSP_create_fftsetup(11, FFT_RADIX2));
  ASSERT_TRUE(setup);
  for (vDSP_Length log2n : {1u, 3u, 9u, 11u}) {
    const std::size_t n = std::size_t{1} << log2n;
    std::vector<float> x(n);
    for (auto& v : x) v = d(rng);
    std::vector<float> re(n / 2), im(n / 2);
    DSPSplitComplex z{re.data(), im.data()};
    // The source stride counts floats, so 2 steps from one pair to the next: even samples go to re
    // and odd samples to im.
    vDSP_ctoz(reinterpret_cast<const DSPComplex*>(x.data()), 2, &z, 1, n / 2);
    vDSP_fft_zrip(setup.get(), &z, 1, log2n, FFT_FORWARD);
    const auto X = realDFT(x);
    const double tol = 1e-4 * n;
    EXPECT_NEAR(re[0], 2 * X[0].real(), tol) << "DC, n=" << n;
    // DC and Nyquist are both purely real for real input, so the packed form stores Nyquist in the
    // otherwise unused im[0]. That is why the loop below starts at 1.
    EXPECT_NEAR(im[0], 2 * X[n / 2].real(), tol) << "Nyquist, n=" << n;
    for (std::size_t k = 1; k < n / 2; ++k) {
      EXPECT_NEAR(re[k], 2 * X[k].real(), tol) << n << " " << k;
      EXPECT_NEAR(im[k], 2 * X[k].imag(), tol) << n << " " << k;
    }
    // Halving the packed values gives |X|² as (re² + im²) / 4 of the raw output.
    const std::size_t bin = n / 4;
    // For n = 2 the bin is 0, which holds two packed values rather than one complex number, so it
    // is left out.
    if (bin >= 1 && bin < n / 2) {
      EXPECT_NEAR((re[bin] * re[bin] + im[bin] * im[bin]) / 4, std::norm(X[bin]), 1e-3 * n);
    }
  }
}

TEST(FFTTest, RealInverseIsUnscaledSoARoundTripGivesTwoN) {
  const vDSP_Length log2n = 9;
  const std::size_t n = 512;
  FFTSetupPtr setup(vDSP_create_fftsetup(log2n, FFT_RADIX2));
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.1 * i) + 0.25f * std::cos(0.7 * i) + 0.1f;
  std::vector<float> re(n / 2), im(n / 2);
  DSPSplitComplex z{re.data(), im.data()};
  vDSP_ctoz(reinterpret_cast<const DSPComplex*>(x.data()), 2, &z, 1, n / 2);
  vDSP_fft_zrip(setup.get(), &z, 1, log2n, FFT_FORWARD);
  vDSP_fft_zrip(setup.get(), &z, 1, log2n, FFT_INVERSE);
  std::vector<float> y(n);
  vDSP_ztoc(&z, 1, reinterpret_cast<DSPComplex*>(y.data()), 2, n / 2);
  // The forward pass contributes a factor of 2 and the unscaled inverse a factor of n, so 512
  // samples come back multiplied by 1024.
  for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], 2.0 * n * x[i], 2e-3 * n) << i;
}

TEST(FFTTest, ComplexTransformIsUnscaledAndSetupsServeShorterLengths) {
  FFTSetupPtr setup(vDSP_create_fftsetup(10, FFT_RADIX2));
  const std::size_t n = 64;
  std::vector<float> re(n, 0.0f), im(n, 0.0f);
  re[1] = 1.0f;  // impulse at 1: X[k] = e^(−2πik/n)
  DSPSplitComplex z{re.data(), im.data()};
  // The length is passed as a logarithm: 6 means 64 points, run on a setup made for up to 1024.
  vDSP_fft_zip(setup.get(), &z, 1, 6, FFT_FORWARD);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_NEAR(re[k], std::cos(2 * M_PI * k / n), 1e-5);
    EXPECT_NEAR(im[k], -std::sin(2 * M_PI * k / n), 1e-5);
  }
  vDSP_fft_zip(setup.get(), &z, 1, 6, FFT_INVERSE);
  // With no scaling in either direction the unit impulse returns as n = 64.
  EXPECT_NEAR(re[1], double(n), 1e-4);
  EXPECT_NEAR(re[0], 0.0, 1e-4);
}

TEST(FFTTest, UnsupportedSetupsAreNullAndTransformsBeyondTheSetupDoNothing) {
  EXPECT_EQ(vDSP_create_fftsetup(0, FFT_RADIX2), nullptr);
  EXPECT_EQ(vDSP_create_fftsetup(30, FFT_RADIX2), nullptr);
  EXPECT_EQ(vDSP_create_fftsetup(8, kFFTRadix3), nullptr);
  FFTSetupPtr setup(vDSP_create_fftsetup(4, FFT_RADIX2));
  std::vector<float> re(16, 1.0f), im(16, 1.0f);
  DSPSplitComplex z{re.data(), im.data()};
  // 2^5 real samples need 16 complex elements, so the arrays are large enough and the setup, made
  // for 2^4, is the sole limit. Unchanged ones show that nothing was written.
  vDSP_fft_zrip(setup.get(), &z, 1, 5, FFT_FORWARD);
  EXPECT_EQ(re, std::vector<float>(16, 1.0f));
}
