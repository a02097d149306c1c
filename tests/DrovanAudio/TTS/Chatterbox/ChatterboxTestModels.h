#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "TTS/Chatterbox/ChatterboxModels.h"
#include "TTS/Chatterbox/ChatterboxSynthesizer.h"

// Tiny Chatterbox models written with the Core ML writer, with the real feature and state
// names. The prefill and decode models follow a script: at step k (0 for the prefill, k + 1
// after feeding token k) the logits hold 200 at `primary[k]` (shifted by whatever the decode
// state's echo differs from the prefill cache) and 50 at `fallback[k]`, and every alignment
// head attends to text position `align[k]`. The flow model spreads each token over its two
// mel frames (plus 0.001 × its noise), the vocoder repeats mel bin 0 over 480 samples per
// frame (plus 0.001 × its first noise row), so a sample in the middle of a token's frames
// reads back as the token.
namespace chatterboxtest {

struct Script {
  std::vector<int> primary;
  std::vector<int> fallback;
  std::vector<int> align;
};

// Outputs (and state buffers) one value short of their layouts, or of the wrong type.
struct Faults {
  bool prefillLogits = false, prefillAlign = false, kvK = false, kvV = false;
  bool decodeLogits = false, decodeAlign = false, stateK = false, stateV = false;
  bool stateFloat32 = false, flowMel = false;
};

struct ModelSpec {
  drovan::ChatterboxGeometry geometry;
  Script script;
  int condRows = 3;    // C
  int textTokens = 4;  // T, framing included: the decode script is indexed by cur_len − L
  bool halfCache = true;
  float unconditional = 0;  // the unconditional logits are the conditional ones times this  //
                            // prefill cache outputs as float16 (else float32)
  Faults faults;
};

// Writes the four bundles under their published names into `folder`.
void writeModels(const std::filesystem::path& folder, const ModelSpec& spec);

// Tables of the geometry's width holding small exact values, and a voice of `condRows`
// conditioning rows and `promptTokens` prompt tokens.
std::shared_ptr<const drovan::ChatterboxTables> smallTables(const drovan::ChatterboxGeometry& g);
std::shared_ptr<const drovan::ChatterboxTables::Voice> smallVoice(
    const drovan::ChatterboxGeometry& g, int condRows, int promptTokens);

// A model set from the bundles in `folder` with the given tokenizer, tables and voice.
drovan::ChatterboxModels loadModelSet(const std::filesystem::path& folder,
                                      std::shared_ptr<const drovan::ChatterboxTokenizer> tokenizer,
                                      std::shared_ptr<const drovan::ChatterboxTables> tables,
                                      std::shared_ptr<const drovan::ChatterboxTables::Voice> voice);

// A tokenizer whose letters a…z are ids 10…35, "[en]" 2, "[SPACE]" 3, "." 4, no merges.
std::shared_ptr<const drovan::ChatterboxTokenizer> letterTokenizer();

// The speech tokens read back from the samples (one per two mel frames, from the second on).
std::vector<int> tokensFromSamples(const std::vector<float>& samples);

}  // namespace chatterboxtest
