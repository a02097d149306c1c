#pragma once

#include "Streaming/UnifiedConfig.h"

namespace drovan {

// What the offline unified recognizer keeps to derive its 15 s windows and their overlap.
struct UnifiedBatchLayout {
  UnifiedConfig config;
};

}  // namespace drovan
