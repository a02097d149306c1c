#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Small compiled models with the PocketTTS packs' inputs and outputs, written by the tests.
// Only what the loaders read is real: declared names and shapes, and for the encoder a
// computation whose result the tests can predict.
namespace pockettest {

// "audio" [1, 1, 240000] → "conditioning" [1, 125, width]: the first `width` samples of each
// 1920-sample frame, as float32 or float16.
void writeMimiEncoder(const std::filesystem::path& folder, std::int64_t width = 1024,
                      bool float16 = false);

// A conditioner with `caches` combined-cache outputs "new_cache_<2i+1>_k" and `positions`
// [1] outputs; with flowLM also "transformer_out" [1, 1, 1024] and "eos" [1, 1, 1].
void writeTransformer(const std::filesystem::path& folder, int caches, int positions, bool flowLM);
// The split-cache builds: no outputs the loader reads (their names are fixed).
void writeSplitTransformer(const std::filesystem::path& folder);
void writeFlowDecoder(const std::filesystem::path& folder);
// "latent" [1, 32] and one state "conv0_prev" → audio [1, 1, 1920] and the state's next value.
void writeMimiDecoder(const std::filesystem::path& folder);
// A program with the functions "prefill" and "generate".
void writeStateModel(const std::filesystem::path& folder);

// A whole language pack folder for the placement's required entries ("gpu", "ane" or
// "ane-state"), its constants and a voice "alba". `layers` is the transformer depth.
void writePack(const std::filesystem::path& languageRoot, const std::string& placement,
               bool int8 = false, int layers = 6);

// A "gpu" pack whose models compute, for the generation tests (combined caches, `layers`
// deep, a batched conditioner):
//  - cond_prefill: caches unchanged, positions + valid_len;
//  - flowlm_step: transformer_out = bos_emb repeated, eos = position − eosOffset (so the
//    logit passes −4 once the position exceeds eosOffset − 4; NaN never does), positions + 1;
//  - flow decoder: latent = latent_init + the first 32 transformer values, named
//    "latent_final" or, without `namedLatent`, "x_out";
//  - Mimi decoder: audio = the latent repeated 60 times plus the sum of its state
//    "conv0_prev" [1, 4], which grows by 1 per element and frame.
// With `float16` every output of the step, flow and Mimi models is float16.
// With `stateful` an "ane-state" pack instead: pocket_state's "prefill" leaves the float16
// k_cache/v_cache states as they are, "generate" gives latent_final = sequence + latent_init
// and is_eos = position − eosOffset; the Mimi decoder and constants as above.
struct GenerationPack {
  float eosOffset = -100.0f;
  bool float16 = false;
  bool namedLatent = true;
  int layers = 6;
  bool stateful = false;
};
void writeGenerationPack(const std::filesystem::path& languageRoot, const GenerationPack& pack);

}  // namespace pockettest
