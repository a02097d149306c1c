#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// Tiny grapheme-to-phoneme encoder/decoder pairs written with the Core ML writer. Encoders
// pass their input ids on as float hidden states; decoders make logits [1, L, V] from a
// constant table, so a test decides every greedy pick.
namespace g2ptest {

// One row of scores per decoding step: step L (L ids so far) reads row L − 1.
using Picks = std::vector<std::int64_t>;

// A one-hot table: row r holds 1 at column picks[r] (or at `fill` past the end of picks).
std::vector<float> oneHotRows(const Picks& picks, std::int64_t rows, std::int64_t vocabulary,
                              std::int64_t fill);

struct EnglishDecoder {
  enum class Kind {
    byPosition,     // logits gathered by position_ids: step L picks picks[L − 1]
    echo,           // step L picks table[input_ids[L − 1]] (the encoder's L-th id)
    constantRow,    // logits [1, 1, V] whatever L is
    rankTwo,        // logits [1, V]
    missingLogits,  // the output is named "scores"
  };
  Kind kind = Kind::byPosition;
  // byPosition/constantRow/rankTwo: the picks per step; echo: the pick for each input id.
  Picks picks;
  std::int64_t fill = 0;
  std::int64_t vocabulary = 32;
  std::vector<float> customTable;  // [rows, vocabulary] instead of one-hot rows
};

// Writes "G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc" into `kokoroFolder`.
void writeEnglishModels(const std::filesystem::path& kokoroFolder, const EnglishDecoder& decoder,
                        bool encoderOutputNamedWrong = false);

struct MultilingualDecoder {
  enum class Kind {
    byLastId,  // step picks table[last decoder id]: next[id]
    echo,      // the encoder's ids, then the end token
  };
  Kind kind = Kind::byLastId;
  Picks next;  // byLastId: next[id] is the id that follows id (rows past the end: `fill`)
  std::int64_t fill = 1;
  std::int64_t vocabulary = 304;
};

// Writes "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc".
void writeMultilingualModels(const std::filesystem::path& kokoroFolder,
                             const MultilingualDecoder& decoder);

}  // namespace g2ptest
