#pragma once

#include <optional>
#include <string>

#include "Shared/Catalogue/PocketTtsModelPlacement.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

// Per-model compute-unit choices of a PocketTTS pack; an absent entry leaves the choice to
// the model store, which fills it by resolvedMainUnits (and the encoder's cpuAndGPU).
struct PocketTtsComputeUnits {
  using Units = std::optional<coreml::MLComputeUnits>;

  Units conditioner;
  Units flowLM;
  Units flowDecoder;
  Units mimiDecoder;
  Units mimiEncoder;

  // Conditioner, flow-LM step, flow decoder and Mimi decoder with the defaults filled in.
  struct MainUnits {
    coreml::MLComputeUnits conditioner;
    coreml::MLComputeUnits flowLM;
    coreml::MLComputeUnits flowDecoder;
    coreml::MLComputeUnits mimiDecoder;
  };

  static PocketTtsComputeUnits defaultUnits() { return {}; }
  static PocketTtsComputeUnits avoidNeuralEngine();
  static PocketTtsComputeUnits uniform(coreml::MLComputeUnits units);

  MainUnits resolvedMainUnits(PocketTtsModelPlacement placement) const;
  // The stateful model's units (the flow-LM entry, else cpuAndNeuralEngine).
  coreml::MLComputeUnits resolvedStateUnits() const;
  coreml::MLComputeUnits resolvedMimiEncoderUnits() const;

  // "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", else "unknown(<raw value>)".
  static std::string computeUnitsName(coreml::MLComputeUnits units);

  bool operator==(const PocketTtsComputeUnits&) const = default;
};

}  // namespace drovan
