#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A complete NeuTTS-2E repository folder of tiny models written with the Core ML writer, with
// the real names, feature names, state names and full-size caches.
//
// Tokens: every byte is its own token (id = byte value), the markers and emotion tags are
// added tokens at 300…315, the end token at 303, "<|speech_0|>" at 1000, so the logits cover
// 66 536 ids. Every speaker's reference is the transcript "r" with the codes {1, 2}.
//
// The prefill gives 10 to `firstToken` (the token of code 5), adjusted by how far the prompt's
// length and id sum differ from a prompt of the text "t"; each layer i of its caches holds i + 1
// (keys) or 100 + i (values). A decode step gives 10 to the fed token plus one (or, positional, to
// the token of code 6 + cur_len − prompt length), shifted by how far the last value of layers 0 and
// 27 of its key and value state differs from the prefill's. Every step also gives 9 to the primary
// token plus seven and `endScore` to the end token. The codec repeats each code 480 times as a
// float sample.
namespace neuttstest {

inline constexpr std::int64_t kSpeechZero = 1000;
inline constexpr std::int64_t kEndToken = 303;
inline constexpr std::int64_t kVocab = kSpeechZero + 65536;
// [start] "r t" [end] [speech start] 1001 1002.
inline constexpr std::int64_t kPromptLength = 8;

struct Faults {
  bool shortKeys = false;   // "kv_k" one value short
  bool halfValues = false;  // "kv_v" as float16
  bool floatState = false;  // "kv_v_13" float32
  bool shortState = false;  // "kv_k_27" one value short
  bool noCache = false;     // the prefill has no "kv_v"
  bool noLogits = false;    // the decode model's output is "scores"
  bool noAudio = false;     // the codec's output is "wave"
  bool intAudio = false;    // the codec's output is int32
};

struct ModelSpec {
  bool halfLogits = false;  // both logits outputs as float16
  bool readsState = true;   // decode logits shifted by the state's echo
  bool positional = false;  // the decode step's primary token follows cur_len, not the fed token
  float endScore = 20;
  // The prefill's primary token (the token of code 5 by default).
  std::int64_t firstToken = kSpeechZero + 5;
  bool nanLogits = false;  // every prefill score NaN
  Faults faults;
};

// The three models, "tokenizer.json" and "samples/<speaker>.json" for the four speakers.
void writeRepository(const std::filesystem::path& repoDir, const ModelSpec& spec = {});
// Only the three models.
void writeModels(const std::filesystem::path& repoDir, const ModelSpec& spec);
std::string tokenizerJson();

// The code carried by each group of 480 samples.
std::vector<std::int64_t> codesFromSamples(const std::vector<float>& samples);

}  // namespace neuttstest
