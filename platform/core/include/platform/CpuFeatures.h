#pragma once

namespace platform {

// True when this processor runs F16C instructions (half-precision conversions) and the
// operating system saves the AVX registers they use. Detected once, on first call.
bool hasF16C();

}  // namespace platform
