/*
 * Compares the split-complex DFT with a direct O(n²) sum evaluated in double precision. A setup
 * fixes one length and one direction, so it is created first and then executed over separate real
 * and imaginary arrays. Random data covers both directions; a pure cosine covers real input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "accelerate/DFT.h"

using namespace accelerate;

namespace {

// Evaluates the sum term by term with no 1/n factor, so sign -1 gives the forward transform and +1
// the unscaled inverse. Both arrays need the same length, since n comes from re.
std::vector<std::complex<double>> directDFT(const std::vector<float>& re,
                                            const std::vector<float>& im, int sign) {
  const std::size_t n = re.size();
  std::vector<std::complex<double>> out(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t j = 0; j < n; ++j)
      sum += std::complex<double>(re[j], im[j]) *
             std::polar(1.0, sign * 2.0 * M_PI * double(j) * double(k) / double(n));
    out[k] = sum;
  }
  return out;
}

}  // namespace

TEST(DFTTest, AcceptsOnlyThePlatformsLengths) {
  struct Case {
    vDSP_Length n;
    bool ok;
  };
  // The accepted lengths here are a power of two, at least 8, times 1, 3, 5 or 15: 120 is 8·15,
  // while 400 is 16·25 and 1000 is 8·125.
  for (const Case& c :
       {Case{8, true}, Case{16, true}, Case{24, true}, Case{40, true}, Case{120, true},
        Case{256, true}, Case{512, true}, Case{2048, true}, Case{0, false}, Case{4, false},
        Case{12, false}, Case{400, false}, Case{7 * 64, false}, Case{1000, false}}) {
    DFTSetupPtr setup(vDSP_DFT_zop_CreateSetup(nullptr, c.n, vDSP_DFT_FORWARD));
    EXPECT_EQ(setup != nullptr, c.ok) << c.n;
  }
}

TEST(DFTTest, ForwardAndInverseAreUnscaledTransforms) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1, 1);
  for (vDSP_Length n : {8u, 48u, 512u}) {
    std::vector<float> re(n), im(n), outRe(n), outIm(n);
    for (auto& v : re) v = d(rng);
    for (auto& v : im) v = d(rng);
    for (auto direction : {vDSP_DFT_FORWARD, vDSP_DFT_INVERSE}) {
      DFTSetupPtr setup(vDSP_DFT_zop_CreateSetup(nullptr, n, direction));
      ASSERT_TRUE(setup);
      vDSP_DFT_Execute(setup.get(), re.data(), im.data(), outRe.data(), outIm.data());
      const auto expected = directDFT(re, im, direction == vDSP_DFT_FORWARD ? -1 : +1);
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(outRe[k], expected[k].real(), 1e-3 * std::sqrt(double(n))) << n << " " << k;
        EXPECT_NEAR(outIm[k], expected[k].imag(), 1e-3 * std::sqrt(double(n))) << n << " " << k;
      }
    }
  }
}

TEST(DFTTest, PowerOfAWindowedToneLandsInItsBin) {
  // The front end's use: real input, zero imaginary part, power re² + im².
  const vDSP_Length n = 512;
  std::vector<float> re(n), im(n, 0.0f), outRe(n), outIm(n);
  for (std::size_t i = 0; i < n; ++i) re[i] = std::cos(2 * M_PI * 32 * i / double(n));
  DFTSetupPtr setup(vDSP_DFT_zop_CreateSetup(nullptr, n, vDSP_DFT_FORWARD));
  vDSP_DFT_Execute(setup.get(), re.data(), im.data(), outRe.data(), outIm.data());
  const float power = outRe[32] * outRe[32] + outIm[32] * outIm[32];
  // A unit cosine puts n/2 = 256 in bin 32 and as much in bin 480, so the power is 65536. With 32
  // whole cycles nothing leaks into bin 33.
  EXPECT_NEAR(power, (n / 2.0) * (n / 2.0), 1.0);
  EXPECT_NEAR(outRe[33] * outRe[33] + outIm[33] * outIm[33], 0.0, 1e-3);
}
