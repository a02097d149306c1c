#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Tiny compiled models with the interface of the LS-EEND models. They hear two "speakers"
// as tones, the loudest low mel band (around 300 Hz) against the loudest high band (around
// 2 500 Hz), each output frame from the quietest of its ten mel frames. "dec_scale" remembers
// which tone was heard first (+1 the low one, -1 the high one), and the first one heard
// always takes slot 0, the other slot 1; further slots stay silent. Every other state output
// is its input plus one, so it counts the chunks run since it was last zeroed.
namespace lseendtest {

inline constexpr double kToneA = 300.0;
inline constexpr double kToneB = 2500.0;

struct ModelOptions {
  std::int64_t maxSpeakers = 4;
  // Written as the creator-defined "config"; empty writes none.
  std::string config = "default";
};

// The small geometry the tests use: 8 kHz, hop 80, window 200, 23 mel bands, context 12,
// subsampling 10, 10 frames per chunk, conv delay 2, 0.1 s frames; `snakeCase` spells the
// member names as exported models do.
std::string configJSON(std::int64_t chunkSize = 10, std::int64_t maxSpeakers = 4,
                       bool snakeCase = true);

void writeModel(const std::filesystem::path& folder, const ModelOptions& options = {});

}  // namespace lseendtest
