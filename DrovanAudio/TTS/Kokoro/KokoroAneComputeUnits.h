#pragma once

#include "TTS/Shared/TtsComputeUnitPreset.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// Which Core ML compute units each of the seven Kokoro stages runs on.
struct KokoroAneComputeUnits {
  using Units = coreml::MLComputeUnits;

  Units albert = Units::cpuAndNeuralEngine;
  Units postAlbert = Units::cpuAndNeuralEngine;
  Units alignment = Units::cpuAndNeuralEngine;
  Units prosody = Units::cpuAndNeuralEngine;
  Units noise = Units::cpuAndGPU;
  Units vocoder = Units::cpuAndNeuralEngine;
  Units tail = Units::cpuAndGPU;

  bool operator==(const KokoroAneComputeUnits&) const = default;

  static KokoroAneComputeUnits aneTailGpu();
  static KokoroAneComputeUnits aneTailCpu();
  static KokoroAneComputeUnits allAne();
  static KokoroAneComputeUnits cpuAndGpu();
  static KokoroAneComputeUnits cpuOnly();
  // Evaluated on every call from the running system's major version: below 27 aneTailGpu,
  // from 27 on aneTailCpu.
  static KokoroAneComputeUnits defaultUnits();
  static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);
};

}  // namespace drovan
