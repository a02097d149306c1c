#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Cohere model folders small enough to write in a test, with the real models' file names,
// feature names, element types and cache shapes:
//
//   - the encoder's "hidden_states" is [1, encoderFrames, 4], every element the mean of its
//     mel input;
//   - the decoder adds one to every key and value cache it is given ("k_cache_i_out" =
//     "k_cache_i" + 1), and its logits are one-hot: token next[input_id] (ids above 1023 count
//     as 1023; 0 without an entry), but token `wrongToken` whenever the first elements of
//     "k_cache_0" and "v_cache_7" do not both equal the step's "position_id" - which they do
//     only when each step's updated caches become the next step's inputs.
namespace test_support::asrmodels {

enum class CohereDecoderExport { v1, v2, v3 };

struct CohereModelOptions {
  CohereDecoderExport decoderExport = CohereDecoderExport::v3;
  // Caches, masks and logits in float16 instead of float32.
  bool float16 = false;
  std::int64_t cacheLength = 108;
  // The static "attention_mask" length when it should differ from the cache.
  std::optional<std::int64_t> attentionMaskLength;
  // Cache lengths k_cache_0 may take (enumerated shapes), instead of one fixed length.
  std::vector<std::int64_t> enumeratedCacheLengths;
  bool withoutAttentionMask = false;
  // "k_cache_0_out" one slot shorter than the cache it updates.
  bool shortKeyCacheOut = false;
  std::int64_t encoderFrames = 438;
  std::int64_t vocabulary = 64;
  std::map<int, int> next;
  int wrongToken = 40;
  // "vocab.json" written as given when present, else from `pieces`.
  std::optional<std::string> vocabJson;
  std::map<int, std::string> pieces;
};

// "cohere_encoder.mlmodelc", the export's decoder and "vocab.json", all in `folder`.
void writeCohereFolder(const std::filesystem::path& folder, const CohereModelOptions& options);

}  // namespace test_support::asrmodels
