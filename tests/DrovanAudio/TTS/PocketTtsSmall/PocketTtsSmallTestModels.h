#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// Core ML bundles of the tiny compact pack (see PocketTtsSmallTestPack.h), whose outputs
// show what the engine fed them.
namespace smalltest {

struct StateModelOptions {
  int layers = 2;
  // Elements of each key/value buffer ([1, n, 1, 2]); the pack expects 16 positions.
  std::int64_t cachePositions = 16;
  bool float16Cache = true;
  bool newPosition = true;     // "prefill" reports position + valid_len + 1000
  float eosAtPosition = 1e6f;  // "is_eos" = position − this
  // Instead: "is_eos" = sequence[0], and latent_final gains 1 per step, so that without noise
  // step s sees sequence[0] = bos[0] + s.
  bool eosFromSequence = false;
  bool float16Outputs = false;
  std::int64_t audioSamples = 8;  // of "generate_decode", at least 8
};

// "pocket_state.mlmodelc" with the functions "prefill", "generate" and "generate_decode",
// sharing the states k_cache<i>/v_cache<i> and "mimi_kv" [1, 4]:
//   prefill:  k_cache0 ← 2 · k_cache0 + valid_len; v_cache0 ← v_cache0 + Σ conditioning;
//   generate: latent_final = sequence + latent_init, is_eos = position − eosAtPosition (or as
//     eosFromSequence says);
//   generate_decode: as generate, and audio = [phase (4), conv_b (2), conv_a[0], mimi_kv[0]]
//     (then zeros up to audioSamples), conv_a_out = conv_a + 1, conv_b_out = conv_b + 2,
//     mimi_kv ← mimi_kv + 1.
void writeStateModel(const std::filesystem::path& bundle, const StateModelOptions& options = {});

struct DecoderOptions {
  std::int64_t latentWidth = 3;
  bool withConvOutput = true;
  bool float16Outputs = false;
};
// "mimi_decoder.mlmodelc": latent [1, 3], phase [1, 4], conv_a [1, 3] → audio = [phase (4),
// latent (3), conv_a[0]], conv_a_out = conv_a + 1.
void writeMimiDecoder(const std::filesystem::path& bundle, const DecoderOptions& options = {});

// A complete pack folder: constants (writeConstants) and both bundles.
void writePack(const std::filesystem::path& pack, const StateModelOptions& options = {});

}  // namespace smalltest
