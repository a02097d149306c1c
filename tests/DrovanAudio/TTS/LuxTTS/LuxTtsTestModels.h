#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TTS/LuxTTS/LuxTtsError.h"

// Tiny LuxTTS model bundles whose outputs a test can predict exactly.
//
// Text encoder: row r of "token_embeds" [1, 256, 100] is 0.1 × tokens[r] + padding_mask[r]
// in every column, so the pad slot reads 1.0 above its token's value.
// Flow decoder: "v" = guidance × text_condition + speech_condition
//   + 0.00001 × Σ speech_condition + 0.001 × Σ padding_mask + t + 0.5 × x, so the four
// anchored Euler steps can be followed element by element.
// Vocoder: "audio" [1, B × samplesPerFrame]; sample j × samplesPerFrame + k is
// 0.02 × mel[k mod 100][j].
namespace drovan::luxtts_test {

struct ModelScript {
  std::string embedsName = "token_embeds";
  std::int64_t velocityWidth = 100;
  std::string audioName = "audio";
  // At most 600.
  std::int64_t samplesPerFrame = 512;
  // "audio" as one axis instead of [1, n].
  bool flatAudio = false;
};

// The "gpu" build, both vocoders, "tokens.txt" with `tokens` ("_\t0\n…") and "config.json"
// under `repo` (the "luxtts" folder of a models root).
void writeRepository(const std::filesystem::path& repo, const ModelScript& script = {},
                     const std::string& tokens = "_\t0\n");

// What the tiny chain renders for one pass, computed here from the definitions above for the
// given noise seed, ids and prompt mel sum.
struct ExpectedPass {
  std::int64_t promptFrames;
  std::int64_t generatedFrames;
  std::vector<std::int64_t> ids;  // prompt then text
  std::uint64_t seed;
  double promptMelSum;  // Σ of the prompt's log-mel values
  std::int64_t samplesPerFrame = 512;
};
// The first `count` output samples before the prompt-loudness restore; frames past the
// generated ones hold the vocoder's filler, ln(1e-7).
std::vector<float> expectedSamples(const ExpectedPass& pass, std::size_t count);

// The LuxTtsError that `action` throws; a test failure (and notInitialized) when it throws
// none.
LuxTtsError errorOf(const std::function<void()>& action);

}  // namespace drovan::luxtts_test
