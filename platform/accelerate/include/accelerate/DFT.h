#pragma once

#include <memory>

#include "accelerate/Types.h"

// Complex discrete Fourier transform on split-complex data, shaped like the platform's
// vDSP_DFT_zop family:
//   forward: Or + i·Oi [k] = Σ_n (Ir + i·Ii)[n] · e^(−2πi·nk/N)   (no scaling)
//   inverse: the same with e^(+2πi·nk/N)                           (no scaling, so a
//            forward-then-inverse round trip multiplies by N)
// A set-up is made once per length and direction and may be shared by threads.
namespace accelerate {

enum vDSP_DFT_Direction { vDSP_DFT_FORWARD = +1, vDSP_DFT_INVERSE = -1 };

struct vDSP_DFT_SetupStruct;
using vDSP_DFT_Setup = vDSP_DFT_SetupStruct*;

// Lengths the platform accepts for the complex transform: f × 2^n with f in {1, 3, 5, 15}
// and n ≥ 3. Any other length gives a null set-up, which callers must handle.
bool vDSP_DFT_zop_isSupportedLength(vDSP_Length length);

// `previous` may be a set-up to share tables with (accepted and ignored here) or null.
vDSP_DFT_Setup vDSP_DFT_zop_CreateSetup(vDSP_DFT_Setup previous, vDSP_Length length,
                                        vDSP_DFT_Direction direction);
// Out-of-place (the outputs may also alias the inputs).
void vDSP_DFT_Execute(vDSP_DFT_Setup setup, const float* Ir, const float* Ii, float* Or, float* Oi);
void vDSP_DFT_DestroySetup(vDSP_DFT_Setup setup);

// Owning handle for C++ callers.
struct DFTSetupDeleter {
  void operator()(vDSP_DFT_Setup s) const { vDSP_DFT_DestroySetup(s); }
};
using DFTSetupPtr = std::unique_ptr<vDSP_DFT_SetupStruct, DFTSetupDeleter>;

}  // namespace accelerate
