#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Model folders of the live recognizers small enough to write in a test, with the real
// models' file names, feature names, element types and shapes, whose recognition is scripted
// per encoder frame of the stream:
//
//   - the encoder's output frame t of chunk k carries, in channel 0, the frame's number in the
//     stream, k × (frames decoded per chunk) + t, with k counted by the encoder itself from its
//     length cache (so a cache fed twice or skipped shows in the tokens); channel 1 the mean of its
//     mel input, channel 2 the first element of its channel cache and channel 3 the mean of its
//     pre-encode cache (0 where the model has none). Every cache output is the cache input plus
//     one; the length cache counts the chunks (the end-of-utterance encoder's pre-encode cache
//     output is the last mel frames of its input instead);
//   - on stream frame f the joint says script.first[f], or script.second[f] when the decoder's
//     last token already is script.first[f] (blank where a map has no entry): a frame said
//     once, then blank, unless `second` names another token. The script repeats every
//     `period` frames;
//   - the prediction network's output is the fed token and its hidden state's first element;
//     every run adds 1 to the hidden state, and the cell state holds the fed token.
namespace test_support::asrmodels {

struct FrameScript {
  std::map<int, int> first;
  std::map<int, int> second;
  int period = 4096;
};

struct EouModelOptions {
  // The build's geometry (StreamingChunkGeometry): mel frames per chunk, pre-encode cache
  // frames and the frames decoded per chunk; the encoder gives one frame more.
  int melFrames = 17;
  int preCacheSize = 16;
  int validOutputLen = 2;
  FrameScript script;
  bool fusedModel = false;
  bool float16Encoder = false;
  // Time steps of the prediction network's "decoder" output: the last is the real one, the
  // ones before it hold -5.
  int decoderSteps = 1;
};

// "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"
// (ids 0…1023 as "▁w<id>"; 1025 has no piece) and, with fusedModel,
// "decoder_joint_decision_fused.mlmodelc".
void writeEouStreamingFolder(const std::filesystem::path& folder,
                             const EouModelOptions& options = {});

struct NemotronModelOptions {
  // Shapes the models are written for; the recognizer takes its own from "metadata.json" or
  // its defaults, which these default to.
  int melFeatures = 128;
  int totalMelFrames = 233;
  std::vector<std::int64_t> cacheChannelShape = {1, 24, 70, 1024};
  std::vector<std::int64_t> cacheTimeShape = {1, 24, 1024, 8};
  int decoderLayers = 2;
  int decoderHidden = 640;
  int blankIdx = 1024;
  // Encoder frames per chunk.
  int encoderFrames = 28;
  FrameScript script;
  bool fusedModel = false;  // "decoder_joint.mlmodelc" beside the separate models
  bool fusedWithoutHOut = false;
  bool zeroEncoder = false;  // "encoded" all zeros, as an encoder that did not instantiate
  bool float16Encoder = false;
  bool cacheLenOutput = true;  // without it the encoder gives no "cache_len_out"
  // A weight of this many floats the encoder reduces into its outputs (adding nothing to them),
  // so that a load holds as much as a real encoder's.
  std::int64_t encoderWeightFloats = 0;
  // Written as "metadata.json" when given.
  std::optional<std::string> metadataJson;
};

// "encoder/encoder_int8.mlmodelc" (besides "encoded" and the cache outputs it gives "mel_echo",
// its mel input, and "cache_len_echo", its length cache), "decoder.mlmodelc",
// "joint.mlmodelc" (logits [1, 1, 1, 1030]), "tokenizer.json" (ids 0…1023 as "▁w<id>"),
// and the optional files of the options.
void writeNemotronStreamingFolder(const std::filesystem::path& folder,
                                  const NemotronModelOptions& options = {});

struct UnifiedDecoderOptions {
  int decoderLayers = 2;
  int decoderHidden = 640;
  int blankIdx = 1024;
  FrameScript script;
  // "token_prob" is the token id / 1000 when written.
  bool tokenProb = true;
};

// The unified models' prediction network and single-step joint, scripted like the models
// above on channel 0 of a [1, 4, 1] encoder step: "<prefix>_decoder.mlmodelc" and
// "<prefix>_joint_decision_single_step.mlmodelc".
void writeUnifiedDecoderModels(const std::filesystem::path& folder, const std::string& prefix,
                               const UnifiedDecoderOptions& options = {});

struct UnifiedModelOptions {
  // Bundle names: "<prefix>_decoder.mlmodelc", "<prefix>_joint_decision_single_step.mlmodelc"
  // and the encoder under `encoderFile`.
  std::string prefix = "parakeet_unified";
  std::string encoderFile = "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
  // Mel frames of the encoder input: 769 for a 122 880-sample window, 1501 for 15 s.
  int melFrames = 769;
  bool promptInput = false;  // the multilingual family's "prompt_id" input
  bool float16Encoder = false;
  // "encoder_length" as float32 instead of int32, as a model the recognizer must refuse.
  bool floatEncoderLength = false;
  UnifiedDecoderOptions decoder;
};

// A unified model folder: the scripted decoder and joint above, "vocab.json" ("▁w<id>" for ids
// 0…1023) and an encoder over "mel" [1, 128, melFrames] and "mel_length" (and "prompt_id")
// giving "encoder" [1, 4, (melFrames − 1) / 8 + 1] whose frame t carries, in channel 0, t itself
// (the joint's script is keyed on it, so tokens name window frames while their timings show
// stream frames), in channel 1 "mel_length", in channel 2 "prompt_id" (0 without one) and in
// channel 3 the mean of its mel input; "encoder_length" is ⌈mel_length / 8⌉.
void writeUnifiedModelFolder(const std::filesystem::path& folder,
                             const UnifiedModelOptions& options = {});

// "▁w<id>" pieces of ids 0…1023 as the vocabulary JSON text.
std::string streamingVocabularyJson();

}  // namespace test_support::asrmodels
