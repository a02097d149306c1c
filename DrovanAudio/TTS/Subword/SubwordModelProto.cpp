/*
 * Decodes protobuf wire format by hand, with one bounded cursor for each nested message. The
 * top-level loop takes a piece or trainer section as a slice and gives it to a helper, which runs
 * its own cursor over just that slice. Because the outer cursor has already moved past the slice,
 * a helper cannot disturb its position. Failures leave as ParseError from whatever depth they
 * occur, so no partial model is returned.
 */
#include "TTS/Subword/SubwordModelProto.h"

#include <bit>
#include <cstring>
#include <optional>

#include "foundation/Unicode.h"

namespace drovan::SentencePieceProto {
namespace {

std::string describe(ParseError::Kind kind) {
  switch (kind) {
    case ParseError::Kind::invalidData:
      return "The SentencePiece model data is invalid.";
    case ParseError::Kind::unexpectedEnd:
      return "The SentencePiece model data ends unexpectedly.";
    case ParseError::Kind::invalidUtf8:
      return "A SentencePiece piece is not valid UTF-8.";
  }
  return "The SentencePiece model data is invalid.";
}

// The values are the low three bits of a field key, so they must stay equal to the wire format's
// numbers.
enum WireType : std::uint64_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

// A cursor over one message's bytes; nothing is ever read past `end`.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool atEnd() const noexcept { return position_ == bytes_.size(); }

  // Seven bits per byte, lowest group first, until a byte without the high bit: AC 02 gives 44 +
  // (2 << 7) = 300. The tenth byte is shifted by 63, so only its lowest bit still fits and the
  // rest are lost.
  std::uint64_t readVarint() {
    std::uint64_t value = 0;
    for (int index = 0; index < 10; ++index) {
      if (atEnd()) throw ParseError(ParseError::Kind::unexpectedEnd);
      const auto byte = static_cast<std::uint8_t>(bytes_[position_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
      if ((byte & 0x80) == 0) return value;
    }
    throw ParseError(ParseError::Kind::invalidData);
  }

  // The next `length` bytes; a length reaching past the message (any size, 2^64 − 1
  // included) is unexpectedEnd, compared without adding to the position.
  std::string_view take(std::uint64_t length) {
    if (length > bytes_.size() - position_) throw ParseError(ParseError::Kind::unexpectedEnd);
    auto slice = bytes_.substr(position_, static_cast<std::size_t>(length));
    position_ += static_cast<std::size_t>(length);
    return slice;
  }

  std::string_view readDelimited() { return take(readVarint()); }

  float readFloat32() {
    // The bytes are stored lowest first, so the loop starts at the last one. Assembling by shifts
    // gives the same bits whatever the byte order of the machine.
    auto raw = take(4);
    std::uint32_t bits = 0;
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<std::uint8_t>(raw[i]);
    return std::bit_cast<float>(bits);
  }

  // Moves past a value without interpreting it. The cursor must land exactly on the next key,
  // otherwise the following bytes would be read as keys.
  void skip(std::uint64_t wireType) {
    switch (wireType) {
      case varint:
        readVarint();
        return;
      case fixed64:
        take(8);
        return;
      case lengthDelimited:
        readDelimited();
        return;
      case fixed32:
        take(4);
        return;
      default:
        throw ParseError(ParseError::Kind::invalidData);
    }
  }

  struct Key {
    std::uint64_t field;
    std::uint64_t wireType;
  };
  Key readKey() {
    // The key packs the field number above the wire type: 0x0A is field 1, length-delimited, and
    // the two bytes 98 02 make 280, which is field 35 as a varint.
    const auto key = readVarint();
    const auto wireType = key & 7;
    if (wireType != varint && wireType != fixed64 && wireType != lengthDelimited &&
        wireType != fixed32) {
      throw ParseError(ParseError::Kind::invalidData);
    }
    return {key >> 3, wireType};
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

// Numbers outside 1 to 6 become normal, so an unfamiliar type does not fail the load and its piece
// still takes part in matching.
PieceType pieceType(std::uint64_t raw) {
  if (raw >= 1 && raw <= 6) return static_cast<PieceType>(raw);
  return PieceType::normal;
}

// Fields may come in any order, and a repeated one overwrites the earlier value. An absent field
// keeps the default of Piece. A known field number with another wire type falls through to skip().
Piece readPiece(std::string_view bytes) {
  Piece piece;
  Reader reader(bytes);
  while (!reader.atEnd()) {
    const auto key = reader.readKey();
    if (key.field == 1 && key.wireType == lengthDelimited) {
      auto text = foundation::decodeUtf8Strict(reader.readDelimited());
      if (!text) throw ParseError(ParseError::Kind::invalidUtf8);
      piece.piece = std::move(*text);
    } else if (key.field == 2 && key.wireType == fixed32) {
      piece.score = reader.readFloat32();
    } else if (key.field == 3 && key.wireType == varint) {
      piece.type = pieceType(reader.readVarint());
    } else {
      reader.skip(key.wireType);
    }
  }
  return piece;
}

// Returns nullopt when the section has no such field, which the caller must tell apart from an
// explicit false: only the latter overwrites a flag set by an earlier section.
std::optional<bool> readByteFallback(std::string_view bytes) {
  std::optional<bool> byteFallback;
  Reader reader(bytes);
  while (!reader.atEnd()) {
    const auto key = reader.readKey();
    if (key.field == 35 && key.wireType == varint) {
      byteFallback = reader.readVarint() != 0;
    } else {
      reader.skip(key.wireType);
    }
  }
  return byteFallback;
}

}  // namespace

ParseError::ParseError(Kind kind)
    : platform::Error("DrovanAudio.SentencePieceProto.ParseError", static_cast<long>(kind),
                      describe(kind)),
      kind_(kind) {}

Model readModelProto(std::string_view data) {
  Model model;
  Reader reader(data);
  while (!reader.atEnd()) {
    const auto key = reader.readKey();
    if (key.field == 1 && key.wireType == lengthDelimited) {
      // Pieces are appended even when their message is empty, since dropping one would shift the
      // id of every later piece.
      model.pieces.push_back(readPiece(reader.readDelimited()));
    } else if (key.field == 2 && key.wireType == lengthDelimited) {
      // A later trainer section replaces the earlier one's flag only where it has one.
      if (auto flag = readByteFallback(reader.readDelimited())) model.byteFallback = *flag;
    } else {
      reader.skip(key.wireType);
    }
  }
  return model;
}

}  // namespace drovan::SentencePieceProto
