/*
 * In-place power-of-two transforms on split real and imaginary arrays, real-signal and complex,
 * computed by kiss_fft. A set-up records the largest log2 length it accepts and caches plans; a
 * transform checks its arguments, fetches or creates the plan for its length and direction,
 * gathers the strided data into per-thread scratch, runs the plan and scatters the result back.
 * Invalid arguments or a failed plan leave the data untouched.
 */
#include "accelerate/FFT.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <array>
#include <mutex>
#include <vector>

namespace accelerate {

namespace {
constexpr vDSP_Length kMaxLog2n = 24;
}

struct OpaqueFFTSetup {
  vDSP_Length maxLog2n = 0;
  std::mutex mutex;
  // Plans per length and direction, made on first use: one set-up serves every length up to
  // its maximum, as the platform's does, without paying for lengths nobody asks for.
  std::array<kiss_fftr_cfg, kMaxLog2n + 1> realForward{};
  // Slots are indexed directly by log2n, hence the one extra entry; a null slot means the plan has
  // not been made yet.
  std::array<kiss_fftr_cfg, kMaxLog2n + 1> realInverse{};
  std::array<kiss_fft_cfg, kMaxLog2n + 1> complexForward{};
  std::array<kiss_fft_cfg, kMaxLog2n + 1> complexInverse{};

  ~OpaqueFFTSetup() {
    for (auto c : realForward) kiss_fftr_free(c);
    for (auto c : realInverse) kiss_fftr_free(c);
    for (auto c : complexForward) kiss_fft_free(c);
    for (auto c : complexInverse) kiss_fft_free(c);
  }

  // Callers check log2n against maxLog2n first, which keeps the index inside the array. The lock
  // spans both the test and the allocation, so two threads cannot each create a plan for one slot
  // and leak the loser. A failed allocation leaves the slot null and is tried again on the next
  // call.
  kiss_fftr_cfg realPlan(vDSP_Length log2n, bool inverse) {
    std::lock_guard lock(mutex);
    auto& slot = inverse ? realInverse[log2n] : realForward[log2n];
    if (!slot) slot = kiss_fftr_alloc(1 << log2n, inverse ? 1 : 0, nullptr, nullptr);
    return slot;
  }

  kiss_fft_cfg complexPlan(vDSP_Length log2n, bool inverse) {
    std::lock_guard lock(mutex);
    auto& slot = inverse ? complexInverse[log2n] : complexForward[log2n];
    if (!slot) slot = kiss_fft_alloc(1 << log2n, inverse ? 1 : 0, nullptr, nullptr);
    return slot;
  }
};

FFTSetup vDSP_create_fftsetup(vDSP_Length log2n, FFTRadix radix) {
  if (radix != kFFTRadix2 || log2n < 1 || log2n > kMaxLog2n) return nullptr;
  auto* setup = new OpaqueFFTSetup();
  setup->maxLog2n = log2n;
  return setup;
}

void vDSP_destroy_fftsetup(FFTSetup setup) { delete setup; }

void vDSP_fft_zrip(FFTSetup setup, const DSPSplitComplex* data, vDSP_Stride stride,
                   vDSP_Length log2n, FFTDirection direction) {
  // The lower bound of 1 also keeps the real transform's length even, as kiss_fftr requires.
  if (!setup || !data || log2n < 1 || log2n > setup->maxLog2n) return;
  const bool inverse = direction == kFFTDirection_Inverse;
  kiss_fftr_cfg plan = setup->realPlan(log2n, inverse);
  if (!plan) return;
  const std::size_t n = std::size_t{1} << log2n;
  const std::size_t half = n / 2;
  float* re = data->realp;
  float* im = data->imagp;
  auto at = [stride](std::size_t k) { return static_cast<vDSP_Stride>(k) * stride; };

  thread_local std::vector<float> signal;
  thread_local std::vector<kiss_fft_cpx> bins;
  signal.resize(n);
  bins.resize(half + 1);

  if (!inverse) {
    // The real signal of n samples arrives packed: even samples in re, odd samples in im.
    for (std::size_t k = 0; k < half; ++k) {
      signal[2 * k] = re[at(k)];
      signal[2 * k + 1] = im[at(k)];
    }
    kiss_fftr(plan, signal.data(), bins.data());
    // The first and last bins of a real signal have no imaginary part, so the last one's real
    // value is stored in im[0] and n/2 slots hold all n/2 + 1 bins. Results are doubled: samples
    // 1, 2, 3, 4 have bins 10, -2+2i and -2, giving re = {20, -4} and im = {-4, 4}.
    re[0] = 2.0f * bins[0].r;
    im[0] = 2.0f * bins[half].r;
    for (std::size_t k = 1; k < half; ++k) {
      re[at(k)] = 2.0f * bins[k].r;
      im[at(k)] = 2.0f * bins[k].i;
    }
  } else {
    // Unpacks the layout the forward branch writes. Nothing is scaled here, so forward then
    // inverse returns the input times 2n, which is 8 for n = 4.
    bins[0] = kiss_fft_cpx{re[0], 0.0f};
    bins[half] = kiss_fft_cpx{im[0], 0.0f};
    for (std::size_t k = 1; k < half; ++k) bins[k] = kiss_fft_cpx{re[at(k)], im[at(k)]};
    kiss_fftri(plan, bins.data(), signal.data());
    for (std::size_t k = 0; k < half; ++k) {
      re[at(k)] = signal[2 * k];
      im[at(k)] = signal[2 * k + 1];
    }
  }
}

void vDSP_fft_zip(FFTSetup setup, const DSPSplitComplex* data, vDSP_Stride stride,
                  vDSP_Length log2n, FFTDirection direction) {
  if (!setup || !data || log2n < 1 || log2n > setup->maxLog2n) return;
  kiss_fft_cfg plan = setup->complexPlan(log2n, direction == kFFTDirection_Inverse);
  if (!plan) return;
  const std::size_t n = std::size_t{1} << log2n;
  thread_local std::vector<kiss_fft_cpx> in, out;
  in.resize(n);
  out.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const vDSP_Stride i = static_cast<vDSP_Stride>(k) * stride;
    in[k] = kiss_fft_cpx{data->realp[i], data->imagp[i]};
  }
  // Neither direction is scaled, so a forward and inverse pair multiplies the data by n.
  kiss_fft(plan, in.data(), out.data());
  for (std::size_t k = 0; k < n; ++k) {
    const vDSP_Stride i = static_cast<vDSP_Stride>(k) * stride;
    data->realp[i] = out[k].r;
    data->imagp[i] = out[k].i;
  }
}

}  // namespace accelerate
