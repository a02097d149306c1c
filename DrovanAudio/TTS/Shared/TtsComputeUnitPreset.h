#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "coreml/MLModelConfiguration.h"

namespace drovan {

// Compute-unit presets a caller can name on a command line or in settings. `default_` is the
// preset written "default" (a keyword in this language).
enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

namespace TtsComputeUnitPresets {

inline constexpr std::array<TtsComputeUnitPreset, 5> allCases = {
    TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu};

// "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu".
std::string_view rawValue(TtsComputeUnitPreset preset) noexcept;
// Exactly the five raw values, case-sensitive.
std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view rawValue);
// The canonical command-line spelling: "default", "all-ane", "cpu-and-gpu", "cpu-only",
// "ane-tail-gpu".
std::string_view cliValue(TtsComputeUnitPreset preset) noexcept;
// A command-line value in any letter case, with its accepted aliases ("ane", "gpu", "cpu",
// "m5", …); nothing for anything else (blanks and underscores are not forgiven).
std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view value);
// The one setting the preset applies to every model stage; nothing for `default_` and
// `aneTailGpu`, whose units a multi-stage synthesizer chooses per stage.
std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) noexcept;

}  // namespace TtsComputeUnitPresets
}  // namespace drovan
