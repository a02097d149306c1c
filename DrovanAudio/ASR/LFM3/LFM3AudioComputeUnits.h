#pragma once

#include "coreml/MLModelConfiguration.h"

namespace drovan {

// The Core ML compute units of each model of an LFM3 pack.
struct LFM3AudioComputeUnits {
  using Units = coreml::MLComputeUnits;

  Units languageModel = Units::cpuAndGPU;         // backbone stages and head
  Units offlineEncoder = Units::cpuAndGPU;        // encoder functions "n96" and "n375"
  Units liveEncoder = Units::cpuAndNeuralEngine;  // encoder function "n12"
  Units depthDecoder = Units::cpuAndGPU;          // Core ML speech depth decoder
  Units codec = Units::cpuAndNeuralEngine;        // speech codec-decoder functions

  static constexpr LFM3AudioComputeUnits defaultUnits() { return {}; }
  bool operator==(const LFM3AudioComputeUnits&) const = default;
};

}  // namespace drovan
