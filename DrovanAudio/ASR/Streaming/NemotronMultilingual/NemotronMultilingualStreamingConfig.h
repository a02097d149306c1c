#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace drovan {

// The "metadata.json" of a multilingual Nemotron streaming variant as a value: chunk and mel
// geometry, vocabulary and blank id, encoder and decoder sizes, the encoder's cache shapes and
// the language prompts (prompt ids per language code and the ids of the language-tag tokens).
// The defaults describe the 1 120 ms variant.
struct NemotronMultilingualStreamingConfig {
  std::int64_t sampleRate = 16000;
  std::int64_t melFeatures = 128;
  std::int64_t chunkMelFrames = 112;
  std::int64_t chunkMs = 1120;
  std::int64_t preEncodeCache = 9;
  std::int64_t totalMelFrames = 121;
  std::int64_t vocabSize = 13087;
  std::int64_t blankIdx = 13087;
  std::int64_t encoderDim = 1024;
  std::int64_t decoderHidden = 640;
  std::int64_t decoderLayers = 2;
  std::vector<std::int64_t> cacheChannelShape = {1, 24, 56, 1024};
  std::vector<std::int64_t> cacheTimeShape = {1, 24, 1024, 8};
  std::int64_t numPrompts = 128;
  std::int64_t defaultPromptId = 101;
  std::map<std::string, std::int64_t> promptDictionary = {{"auto", 101}};
  std::set<std::int64_t> langTagTokenIds;

  // Samples of one chunk: one mel frame per 160 samples at 16 kHz.
  std::int64_t chunkSamples() const { return chunkMelFrames * 160; }

  // The prompt id the encoder gets for `language`: the dictionary entry of the code as given,
  // then with "_" read as "-", then as "xx-YY", then its first part lower-cased; the default
  // prompt id without a code or when nothing matches.
  std::int64_t promptId(const std::optional<std::string>& language) const;

  // Reads "metadata.json". Every key is optional: a missing key, or one whose value is not
  // of its kind (an integer, an array of integers, an object of integers), takes its fallback;
  // "chunk_ms" falls back to chunk_mel_frames × 10, "total_mel_frames" to chunk_mel_frames + 9
  // and "blank_idx" to "vocab_size". The result is then validated.
  // Errors: the file's read error and the JSON reader's error unchanged;
  // ASRError.processingFailed("Invalid multilingual metadata.json format") when the top level
  // is not an object; the validate() error.
  static NemotronMultilingualStreamingConfig read(const std::filesystem::path& metadataFile);

  // The values the recognizer sizes arrays and copies by, and the ids it keeps in 32 bits:
  // sizes positive and bounded, "pre_encode_cache" below "total_mel_frames", cache dimensions
  // positive, "blank_idx" and the language-tag ids non-negative 32-bit token ids,
  // "default_prompt_id" and every prompt-dictionary value 32-bit. Throws
  // ASRError.processingFailed naming the key.
  void validate() const;
  // One line for the log: every field as name=value (the prompt dictionary as its size).
  std::string description() const;
};

}  // namespace drovan
