/*
 * Complex discrete Fourier transforms over separate real and imaginary arrays, run through
 * kiss_fft. A set-up fixes length and direction once; executing it interleaves the input into
 * scratch, transforms it unscaled and splits the result back.
 */
#include "accelerate/DFT.h"

#include <kiss_fft.h>

#include <vector>

namespace accelerate {

struct vDSP_DFT_SetupStruct {
  vDSP_Length length = 0;
  kiss_fft_cfg cfg = nullptr;
  ~vDSP_DFT_SetupStruct() {
    if (cfg) kiss_fft_free(cfg);
  }
};

// Accepts 2^k times 1, 3, 5 or 15 with k at least 3: 24 = 2^3 * 3 passes, 12 = 2^2 * 3 does not.
// Zero is refused first because the shift loop would never end on it.
bool vDSP_DFT_zop_isSupportedLength(vDSP_Length length) {
  if (length == 0) return false;
  vDSP_Length f = length;
  int twos = 0;
  while ((f & 1u) == 0) {
    f >>= 1;
    ++twos;
  }
  return twos >= 3 && (f == 1 || f == 3 || f == 5 || f == 15);
}

vDSP_DFT_Setup vDSP_DFT_zop_CreateSetup(vDSP_DFT_Setup, vDSP_Length length,
                                        vDSP_DFT_Direction direction) {
  if (!vDSP_DFT_zop_isSupportedLength(length)) return nullptr;
  if (direction != vDSP_DFT_FORWARD && direction != vDSP_DFT_INVERSE) return nullptr;
  auto setup = std::make_unique<vDSP_DFT_SetupStruct>();
  setup->length = length;
  setup->cfg = kiss_fft_alloc(static_cast<int>(length), direction == vDSP_DFT_INVERSE ? 1 : 0,
                              nullptr, nullptr);
  if (!setup->cfg) return nullptr;
  return setup.release();
}

void vDSP_DFT_Execute(vDSP_DFT_Setup setup, const float* Ir, const float* Ii, float* Or,
                      float* Oi) {
  if (!setup) return;
  const vDSP_Length n = setup->length;
  // The transform works on interleaved values; per-thread scratch keeps the set-up shareable
  // and the per-frame cost free of allocations.
  thread_local std::vector<kiss_fft_cpx> in, out;
  if (in.size() < n) {
    in.resize(n);
    out.resize(n);
  }
  // All input is copied before any output is written, so Or and Oi may be the same arrays as Ir
  // and Ii.
  for (vDSP_Length i = 0; i < n; ++i) in[i] = kiss_fft_cpx{Ir[i], Ii[i]};
  kiss_fft(setup->cfg, in.data(), out.data());
  for (vDSP_Length i = 0; i < n; ++i) {
    Or[i] = out[i].r;
    Oi[i] = out[i].i;
  }
}

void vDSP_DFT_DestroySetup(vDSP_DFT_Setup setup) { delete setup; }

}  // namespace accelerate
