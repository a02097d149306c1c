/*
 * Translates compute-unit presets to and from two spellings, and to Core ML settings. The raw
 * spelling is matched exactly by searching allCases, while the command-line one goes through a
 * table of aliases after lowercasing. A new preset has to be added to allCases, the alias table
 * and each switch.
 */
#include "TTS/Shared/TtsComputeUnitPreset.h"

#include <string>

#include "foundation/Unicode.h"

namespace drovan::TtsComputeUnitPresets {

std::string_view rawValue(TtsComputeUnitPreset preset) noexcept {
  switch (preset) {
    case TtsComputeUnitPreset::default_:
      return "default";
    case TtsComputeUnitPreset::allAne:
      return "allAne";
    case TtsComputeUnitPreset::cpuAndGpu:
      return "cpuAndGpu";
    case TtsComputeUnitPreset::cpuOnly:
      return "cpuOnly";
    case TtsComputeUnitPreset::aneTailGpu:
      return "aneTailGpu";
  }
  // Only a value outside the enumerators gets here; the switch has no default label, so compilers
  // can warn about a missing case.
  return "default";
}

// Compares with rawValue() itself, so the two directions can't drift apart.
std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view value) {
  for (auto preset : allCases) {
    if (rawValue(preset) == value) return preset;
  }
  return std::nullopt;
}

std::string_view cliValue(TtsComputeUnitPreset preset) noexcept {
  switch (preset) {
    case TtsComputeUnitPreset::default_:
      return "default";
    case TtsComputeUnitPreset::allAne:
      return "all-ane";
    case TtsComputeUnitPreset::cpuAndGpu:
      return "cpu-and-gpu";
    case TtsComputeUnitPreset::cpuOnly:
      return "cpu-only";
    case TtsComputeUnitPreset::aneTailGpu:
      return "ane-tail-gpu";
  }
  return "default";
}

std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view value) {
  struct Alias {
    std::string_view text;
    TtsComputeUnitPreset preset;
  };
  // The texts must be lower case, since the input is lowercased before the comparison. Each
  // preset's cliValue() is listed too, so that spelling reads back as the same preset.
  static constexpr Alias aliases[] = {
      {"default", TtsComputeUnitPreset::default_},
      {"all-ane", TtsComputeUnitPreset::allAne},
      {"ane", TtsComputeUnitPreset::allAne},
      {"neural-engine", TtsComputeUnitPreset::allAne},
      {"cpu-and-gpu", TtsComputeUnitPreset::cpuAndGpu},
      {"cpuandgpu", TtsComputeUnitPreset::cpuAndGpu},
      {"gpu", TtsComputeUnitPreset::cpuAndGpu},
      {"cpu-only", TtsComputeUnitPreset::cpuOnly},
      {"cpu", TtsComputeUnitPreset::cpuOnly},
      {"cpuonly", TtsComputeUnitPreset::cpuOnly},
      {"ane-tail-gpu", TtsComputeUnitPreset::aneTailGpu},
      {"anetailgpu", TtsComputeUnitPreset::aneTailGpu},
      {"m5", TtsComputeUnitPreset::aneTailGpu},
  };
  // For example, "GPU" becomes "gpu" and selects cpuAndGpu.
  const std::string lowered = foundation::lowercased(value);
  for (const auto& alias : aliases) {
    if (alias.text == lowered) return alias.preset;
  }
  return std::nullopt;
}

std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) noexcept {
  switch (preset) {
    case TtsComputeUnitPreset::allAne:
      return coreml::MLComputeUnits::cpuAndNeuralEngine;
    case TtsComputeUnitPreset::cpuAndGpu:
      return coreml::MLComputeUnits::cpuAndGPU;
    case TtsComputeUnitPreset::cpuOnly:
      return coreml::MLComputeUnits::cpuOnly;
    // An empty result means that no single setting fits, not that the preset is invalid; callers
    // must handle it before configuring a model.
    case TtsComputeUnitPreset::default_:
    case TtsComputeUnitPreset::aneTailGpu:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace drovan::TtsComputeUnitPresets
