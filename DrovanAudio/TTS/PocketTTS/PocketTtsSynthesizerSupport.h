#pragma once

#include <cstdint>
#include <optional>

#include "TTS/PocketTTS/PocketTtsLanguage.h"

namespace drovan {

class AppLogger;
class PocketTtsModelStore;
class SeededRNG;

// What the synthesizer's operations and its session factory share; defined with the
// synthesizer, for the files of this folder only.
namespace PocketTtsSynthesizer {

// The logger of the synthesizer's category.
const AppLogger& logger();
// The store bound to the calling thread; PocketTTSError processingFailed when none is.
PocketTtsModelStore& requireStore();
// An absent temperature is the language's default.
float resolvedTemperature(std::optional<float> temperature, PocketTtsLanguage language);
// A generator seeded with `seed`, or from the system's random source without one.
SeededRNG seededRNG(std::optional<std::uint64_t> seed);

}  // namespace PocketTtsSynthesizer
}  // namespace drovan
