/*
 * Turns a compute-unit setting into its name as text; a value outside the enumeration gives
 * "unknown" instead of an error.
 */
#include "coreml/MLModelConfiguration.h"

namespace coreml {

std::string computeUnitsName(MLComputeUnits units) {
  switch (units) {
    case MLComputeUnits::cpuOnly:
      return "cpuOnly";
    case MLComputeUnits::cpuAndGPU:
      return "cpuAndGPU";
    case MLComputeUnits::all:
      return "all";
    case MLComputeUnits::cpuAndNeuralEngine:
      return "cpuAndNeuralEngine";
  }
  return "unknown";
}

}  // namespace coreml
