#pragma once

namespace drovan {

// Weight precision of a unified streaming/offline encoder.
enum class UnifiedEncoderPrecision { int8, fp16 };

}  // namespace drovan
