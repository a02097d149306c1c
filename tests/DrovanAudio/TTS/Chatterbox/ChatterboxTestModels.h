#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "Shared/Catalogue/ChatterboxNanoOutputCapacity.h"
#include "TTS/Chatterbox/ChatterboxModels.h"
#include "TTS/Chatterbox/ChatterboxNanoModels.h"
#include "TTS/Chatterbox/ChatterboxNanoTokenizer.h"
#include "TTS/Chatterbox/ChatterboxSynthesizer.h"

// Tiny Chatterbox models written with the Core ML writer, with the real feature and state
// names. The prefill and decode models follow a script: at step k (0 for the prefill, k + 1
// after feeding token k) the logits hold 200 at `primary[k]` (shifted by whatever the decode
// state's echo differs from the prefill cache) and 50 at `fallback[k]`, and every alignment
// head attends to text position `align[k]`. The flow model spreads each token over its two
// mel frames (plus 0.001 × its noise), the vocoder repeats mel bin 0 over 480 samples per
// frame (plus 0.001 × its first noise row), so a sample in the middle of a token's frames
// reads back as the token.
//
// The Nano layout (`nano`) has one batch, 6 563 logits, no alignment output, "input_length",
// and one start row: L = C + T + 1. Its prefill moves the first scripted token by the
// difference between "input_length" and L, and its decode model moves each scripted token by
// the difference between column 0 of the row fed (the Nano test tables hold the row's index
// there) and the token the script chose before.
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
  // Nano: four more logits after the 6 563, the last one far above the scripted ones.
  bool longLogits = false;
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
  bool nano = false;
  // Nano: the capacity whose flow and vocoder bundle names are written.
  drovan::ChatterboxNanoOutputCapacity capacity = drovan::ChatterboxNanoOutputCapacity::standard;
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

// Nano tables of the geometry's width: `textRows` text rows, 6 563 speech rows whose column 0
// holds the row's index.
std::shared_ptr<const drovan::ChatterboxTables::Nano> smallNanoTables(
    const drovan::ChatterboxGeometry& g, int textRows = 128);

// A Nano model set from the bundles of `capacity` in `folder`.
drovan::ChatterboxNanoModels loadNanoModelSet(
    const std::filesystem::path& folder, drovan::ChatterboxNanoOutputCapacity capacity,
    std::shared_ptr<const drovan::ChatterboxNanoTokenizer> tokenizer,
    std::shared_ptr<const drovan::ChatterboxTables::Nano> tables,
    std::shared_ptr<const drovan::ChatterboxTables::Voice> voice);

// The "vocab.json" of a byte-level tokenizer without merges whose printable ASCII characters
// are their own code ("Ġ", the blank, is 32), and the tokenizer itself.
std::string byteVocabJson();
std::shared_ptr<const drovan::ChatterboxNanoTokenizer> byteTokenizer();

// A tokenizer whose letters a…z are ids 10…35, "[en]" 2, "[SPACE]" 3, "." 4, no merges.
std::shared_ptr<const drovan::ChatterboxTokenizer> letterTokenizer();

// The speech tokens read back from the samples (one per two mel frames, from the second on).
std::vector<int> tokensFromSamples(const std::vector<float>& samples);

}  // namespace chatterboxtest
