/*
 * Builds the stage-to-compute-unit tables and chooses one from a preset or, by default, from the
 * running system's major version.
 */
#include "TTS/Kokoro/KokoroAneComputeUnits.h"

#include "host/HostInfo.h"

namespace drovan {
namespace {

using Units = coreml::MLComputeUnits;

// The values are positional, here and in the mixed tables below, so they must follow the field
// order of the struct.
KokoroAneComputeUnits uniform(Units units) {
  return {units, units, units, units, units, units, units};
}

}  // namespace

KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() {
  constexpr auto ane = Units::cpuAndNeuralEngine;
  // The fifth and seventh values are `noise` and `tail`, the two stages kept off the Neural
  // Engine.
  return {ane, ane, ane, ane, Units::cpuAndGPU, ane, Units::cpuAndGPU};
}

KokoroAneComputeUnits KokoroAneComputeUnits::aneTailCpu() {
  constexpr auto ane = Units::cpuAndNeuralEngine;
  return {ane, ane, ane, ane, Units::cpuOnly, ane, Units::cpuOnly};
}

KokoroAneComputeUnits KokoroAneComputeUnits::allAne() { return uniform(Units::cpuAndNeuralEngine); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() { return uniform(Units::cpuAndGPU); }
KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() { return uniform(Units::cpuOnly); }

KokoroAneComputeUnits KokoroAneComputeUnits::defaultUnits() {
  return host::HostInfo::operatingSystemVersion().majorVersion < 27 ? aneTailGpu() : aneTailCpu();
}

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::allAne:
      return allAne();
    case TtsComputeUnitPreset::cpuAndGpu:
      return cpuAndGpu();
    case TtsComputeUnitPreset::cpuOnly:
      return cpuOnly();
    case TtsComputeUnitPreset::aneTailGpu:
      return aneTailGpu();
    case TtsComputeUnitPreset::default_:
      // Leaves the switch for the shared return, which also catches a value outside the
      // enumerators.
      break;
  }
  return defaultUnits();
}

}  // namespace drovan
