#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TTS/Subword/SubwordModelProto.h"

namespace drovan {

// A SentencePiece unigram tokenizer: text to piece ids by a Viterbi search over the piece
// scores. No normalization rules of the model are applied; only spaces become "▁".
// Immutable after construction; share it between threads freely.
//
//   SentencePieceTokenizer tokenizer(modelBytes);   // throws SentencePieceProto::ParseError
//   auto ids = tokenizer.encode("Hello world");
class SentencePieceTokenizer {
 public:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  using PieceTable = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

  explicit SentencePieceTokenizer(std::string_view modelData);

  // "▁" in front and in place of every U+0020, then viterbiEncode. Empty text gives no ids.
  std::vector<std::int64_t> encode(std::string_view text) const;
  // Segmentation of text that is already marked. Never fails: scalars no piece covers become
  // their byte pieces, one unknown id per run, or nothing when the model has neither.
  std::vector<std::int64_t> viterbiEncode(std::string_view markedText) const;

  // Piece texts are compared byte for byte (no canonical equivalence).
  std::vector<float> scores;
  PieceTable pieceToId;
  std::int64_t maxPieceLength = 0;  // in Unicode scalars
  std::unordered_map<std::uint8_t, std::int64_t> byteToId;
  std::optional<std::int64_t> unknownId;
  float unknownScore = -10.0f;
};

}  // namespace drovan
