#pragma once

#include <optional>
#include <string>

namespace coreml {

// Where a model may run, with the platform's raw values. Every value runs on the CPU here;
// the choice is kept so that callers can log and test it. Other raw values are representable.
enum class MLComputeUnits : long {
  cpuOnly = 0,
  cpuAndGPU = 1,
  all = 2,
  cpuAndNeuralEngine = 3,
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown" for any other value.
std::string computeUnitsName(MLComputeUnits units);

// Settings for loading a model. Models keep the configuration object they were loaded with
// (hold it in a shared_ptr to share it).
class MLModelConfiguration {
 public:
  MLComputeUnits computeUnits = MLComputeUnits::all;
  bool allowLowPrecisionAccumulationOnGPU = false;
  // The function of a multi-function program to run; "main" when absent.
  std::optional<std::string> functionName;
};

}  // namespace coreml
