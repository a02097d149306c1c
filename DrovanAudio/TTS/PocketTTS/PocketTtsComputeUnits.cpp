/*
 * Settles which hardware each PocketTTS model may use: an entry that is set wins, and the
 * resolving methods replace an absent one with a default. Of these defaults only the main flow-LM
 * one depends on the placement.
 */
#include "TTS/PocketTTS/PocketTtsComputeUnits.h"

namespace drovan {

using coreml::MLComputeUnits;

// Positional, so the order must follow the fields. Every entry is set, since an absent one could
// resolve to units that include the Neural Engine.
PocketTtsComputeUnits PocketTtsComputeUnits::avoidNeuralEngine() {
  return {MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
          MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU};
}

PocketTtsComputeUnits PocketTtsComputeUnits::uniform(MLComputeUnits units) {
  return {units, units, units, units, units};
}

PocketTtsComputeUnits::MainUnits PocketTtsComputeUnits::resolvedMainUnits(
    PocketTtsModelPlacement placement) const {
  const auto flowDefault = placement == PocketTtsModelPlacement::ane
                               ? MLComputeUnits::cpuAndNeuralEngine
                               : MLComputeUnits::all;
  return {conditioner.value_or(MLComputeUnits::all), flowLM.value_or(flowDefault),
          flowDecoder.value_or(MLComputeUnits::all), mimiDecoder.value_or(MLComputeUnits::cpuOnly)};
}

// Takes no placement, so an absent entry gives cpuAndNeuralEngine here even where
// resolvedMainUnits would choose all.
MLComputeUnits PocketTtsComputeUnits::resolvedStateUnits() const {
  return flowLM.value_or(MLComputeUnits::cpuAndNeuralEngine);
}

MLComputeUnits PocketTtsComputeUnits::resolvedMimiEncoderUnits() const {
  return mimiEncoder.value_or(MLComputeUnits::cpuAndGPU);
}

std::string PocketTtsComputeUnits::computeUnitsName(MLComputeUnits units) {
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
  // Reached by a raw value that matches no case.
  return "unknown(" + std::to_string(static_cast<long>(units)) + ")";
}

}  // namespace drovan
