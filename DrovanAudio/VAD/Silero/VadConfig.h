#pragma once

#include <string>

#include "coreml/MLModelConfiguration.h"

namespace drovan {

// Settings of the Silero detector.
struct VadConfig {
  // A chunk whose probability is at or above this is voice; also the speech threshold of
  // segmentation and streaming when their configuration has no negative threshold.
  float defaultThreshold;
  // Carried with the configuration; no operation changes behaviour on it.
  bool debugMode;
  // Processors the model is loaded for (hub loading only).
  coreml::MLComputeUnits computeUnits;

  VadConfig(float defaultThreshold, bool debugMode, coreml::MLComputeUnits computeUnits)
      : defaultThreshold(defaultThreshold), debugMode(debugMode), computeUnits(computeUnits) {}

  // Throws VadError.modelProcessingFailed when the threshold is not a probability.
  void validate() const;
  // One line for the log: every field as name=value.
  std::string description() const;

  static const VadConfig& defaultConfig() {
    static const VadConfig config(0.85f, false, coreml::MLComputeUnits::cpuAndNeuralEngine);
    return config;
  }
};

}  // namespace drovan
