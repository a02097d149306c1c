#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

// A Canary model folder small enough to write in a test, with the real models' file names,
// feature names, element types and shapes, whose recognition is a bigram table:
//
//   - the decoder's row at each position is the one-hot vector of the token there (ids above
//     1023 count as 1023), scaled by "decoder_mask", so only filled positions are non-zero;
//   - the projection scores token `next[t]` 1 and every other token 0 for the hidden state of
//     token t: greedy decoding after a prompt ending in t spells t's chain until it reaches
//     the end token 3 (a token without an entry scores all zeros and so picks token 0).
//
// The recognized tokens do not depend on the audio.
namespace test_support::asrmodels {

struct CanaryModelOptions {
  // Encoder and decoder outputs in float16 (the projection's logits too) instead of float32.
  bool float16 = false;
  // The decoder's declared "input_ids" length L.
  std::int64_t decoderLength = 16;
  // Rows and frames of the outputs, where a test wants them to disagree with the contract.
  std::optional<std::int64_t> decoderRows;
  std::int64_t encoderFrames = 188;
  // Logits width (vocabulary); tokens of the table must lie below it.
  std::int64_t vocabulary = 64;
  std::map<int, int> next;
  // "vocab.json": id to piece.
  std::map<int, std::string> pieces;
};

// Writes "Preprocessor.mlmodelc", the encoder and decoder of `precisionSuffix` ("" for fp16,
// "Int8", "Int4"), "Projection.mlmodelc" and "vocab.json" into `folder`.
void writeCanaryFolder(const std::filesystem::path& folder, const CanaryModelOptions& options,
                       const std::string& precisionSuffix = "");

}  // namespace test_support::asrmodels
