#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace drovan {

// Reader of a SentencePiece model file (a protobuf ModelProto message). Only the pieces and
// the trainer's byte-fallback flag are taken; every other field is skipped by its wire type.
namespace SentencePieceProto {

// Piece types with the model format's raw values.
enum class PieceType : int {
  normal = 1,
  unknown = 2,
  control = 3,
  userDefined = 4,
  unused = 5,
  byte = 6
};

struct Piece {
  std::string piece;
  float score = 0.0f;
  PieceType type = PieceType::normal;
  bool operator==(const Piece&) const = default;
};

class ParseError : public platform::Error {
 public:
  enum class Kind {
    invalidData,    // a wire type that is not accepted, or a varint longer than 10 bytes
    unexpectedEnd,  // the data ends inside a value, or a value reaches past its message
    invalidUtf8,    // a piece text that is not valid UTF-8
  };
  explicit ParseError(Kind kind);
  Kind errorCase() const noexcept { return kind_; }
  bool operator==(const ParseError& other) const noexcept { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

struct Model {
  std::vector<Piece> pieces;  // in file order; the position is the piece id
  bool byteFallback = false;
};

// Reads the model's bytes. Empty data is a model without pieces. Throws ParseError.
Model readModelProto(std::string_view data);

}  // namespace SentencePieceProto
}  // namespace drovan
