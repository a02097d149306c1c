#pragma once

namespace drovan {

// Weight precision of the Canary encoder and decoder models.
enum class CanaryPrecision { int4, fp16, int8 };

}  // namespace drovan
