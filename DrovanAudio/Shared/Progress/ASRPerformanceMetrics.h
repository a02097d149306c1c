#pragma once

#include <optional>
#include <string>

#include "foundation/JsonValue.h"

namespace drovan {

// How long the stages of one recognition took and how fast and large it ran.
struct ASRPerformanceMetrics {
  double preprocessorTime = 0;
  double encoderTime = 0;
  double decoderTime = 0;
  double totalProcessingTime = 0;
  float rtfx = 0;
  float peakMemoryMB = 0;
  std::optional<float> gpuUtilization;

  // Multi-line text without a trailing line feed.
  std::string summary() const;

  // Keyed document; "gpuUtilization" only when present.
  foundation::Json encode() const;
  // Requires the six numeric keys; takes "gpuUtilization" when present and not null.
  static ASRPerformanceMetrics decode(const foundation::JsonValue& value);

  bool operator==(const ASRPerformanceMetrics&) const = default;
};

}  // namespace drovan
