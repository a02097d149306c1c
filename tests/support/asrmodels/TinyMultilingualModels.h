#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Variant folders of the multilingual Nemotron streaming recognizer small enough to write in a
// test, with the real models' file names, feature names and element types:
//
//   - "encoder": inputs "mel" [1, melFeatures, totalMelFrames], "mel_length", "cache_channel",
//     "cache_time", "cache_len" and "prompt_id"; "encoded" [1, encoderDim, encoderFrames] holds
//     the prompt id everywhere, every cache output is its input plus one. The stateful form also
//     declares the state "encoder_cache" and counts its runs in it;
//   - "decoder": "decoder_out" [1, 2, 1] (the fed token, the hidden state's first element), "h_out"
//     the hidden state plus one and "c_out" the fed token everywhere; the fused step models give
//     the same states beside "logits" [1, 1, 1, vocabSize + 1] (all zero) or "token_id" (the fed
//     token); "joint" and "joint_noencproj_batched" give zero logits (with a decode table, the
//     batched joint gives row i the table's row for window row i and the fed token);
//   - "tokenizer.json": ids 0…19 as "▁w<id>", the tags "<en>", "<es>", "<de>", "<ja>", "<zh>"
//     as 20…24 (the language-tag ids of the metadata), and "<blank>" under the blank id.
namespace test_support::asrmodels {

struct MultilingualVariantOptions {
  int melFeatures = 8;
  int chunkMelFrames = 16;
  int encoderDim = 8;
  int encoderFrames = 2;
  std::vector<std::int64_t> cacheChannelShape = {1, 2, 3, 8};
  std::vector<std::int64_t> cacheTimeShape = {1, 2, 8, 2};
  int decoderLayers = 2;
  int decoderHidden = 16;
  int vocabSize = 32;  // the blank id too
  bool statefulEncoder = false;
  bool decoder = true;
  bool joint = true;
  bool decoderJoint = false;
  bool decoderJointArgmax = false;
  bool decoderJointNoEncProj = false;
  bool jointNoEncProjBatched = false;
  // Shape of the batched joint's "encoder_proj" input.
  std::vector<std::int64_t> batchedInputShape = {1, 4, 640};
  bool decoderWithoutCOut = false;
  // Stems written as a ".mlpackage" (a compiled folder under the package's name) instead.
  std::set<std::string> asPackage;
  // Decoding by table instead: every frame of "encoded" (all channels) and row of
  // "encoder_proj" (when `encoderProj`, [1, T, 640]) holds its signature, the chunk's index
  // (cache_len − 1, so the caches count chunks) × encoderFrames + the frame; every step model's
  // logits are one-hot on decodeTable[{signature, last token}], blank where the table has no
  // entry ("token_id" its index). A signature of `tableSignatures` or more fails the step.
  // The bare pair's "decoder_out" is then [1, 2, 1] (token, h[0]) and the joint takes it so.
  std::optional<std::map<std::pair<int, int>, int>> decodeTable;
  int tableSignatures = 24;
  // The batched joint's logits [1, K, 1, vocabSize + 1] as float16 (table decoding).
  bool batchedLogitsFloat16 = false;
  bool encoderProj = false;
  // The encoder fails from its (encoderRunLimit + 1)-th chunk on (cache_len beyond it); 0: never.
  int encoderRunLimit = 0;
  bool writeMetadata = true;
  bool writeTokenizer = true;
};

// The metadata the writer puts in "metadata.json": the options' geometry, vocabulary size and
// blank id, prompt ids auto 101, en 1, es 2, de 3, ja 4, zh 5 (default 101) and tag ids 20…24.
std::string multilingualMetadataJson(const MultilingualVariantOptions& options = {});
std::string multilingualTokenizerJson(int blankIdx = 32);

void writeMultilingualVariantFolder(const std::filesystem::path& folder,
                                    const MultilingualVariantOptions& options = {});

}  // namespace test_support::asrmodels
