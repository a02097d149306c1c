/*
 * Loads a piece model into lookup tables, then finds the best-scoring split of a text by dynamic
 * programming over its Unicode scalars. The constructor fills the tables once; encode() marks the
 * spaces and passes the result to viterbiEncode(), which runs forward to score the positions and
 * backward to collect ids. Piece ids double as indices into the score list, so both must grow in
 * step.
 */
#include "TTS/Subword/SubwordTokenizer.h"

#include <algorithm>
#include <limits>

#include "foundation/Unicode.h"

namespace drovan {
namespace {

constexpr std::string_view spaceMarker = "\xE2\x96\x81";  // U+2581

// Parses names of the exact form "<0xHH>", with hex digits in either case: "<0x0A>" gives 10.
// Other text gives nullopt, and the constructor then leaves that piece out of the byte table.
std::optional<std::uint8_t> bytePieceValue(const std::string& text) {
  if (text.size() != 6 || text.compare(0, 3, "<0x") != 0 || text[5] != '>') return std::nullopt;
  int value = 0;
  for (int i = 3; i < 5; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return static_cast<std::uint8_t>(value);
}

std::int64_t scalarCount(std::string_view text) {
  return static_cast<std::int64_t>(foundation::unicodeScalars(text).size());
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData) {
  auto model = SentencePieceProto::readModelProto(modelData);
  std::optional<float> lowestNormalScore;
  scores.reserve(model.pieces.size());
  for (std::size_t index = 0; index < model.pieces.size(); ++index) {
    const auto& piece = model.pieces[index];
    const auto id = static_cast<std::int64_t>(index);
    using Type = SentencePieceProto::PieceType;
    // Each case must push exactly one score, even for pieces that never match text, because scores
    // is indexed by piece id.
    switch (piece.type) {
      case Type::normal:
        // When two pieces share a text, the later id wins. Control, unused, unknown and byte
        // pieces stay out of this table, so literal text cannot match them.
        pieceToId.insert_or_assign(piece.piece, id);
        maxPieceLength = std::max(maxPieceLength, scalarCount(piece.piece));
        scores.push_back(piece.score);
        lowestNormalScore =
            lowestNormalScore ? std::min(*lowestNormalScore, piece.score) : piece.score;
        break;
      case Type::unknown:
        if (!unknownId) unknownId = id;
        scores.push_back(piece.score);
        break;
      case Type::control:
      case Type::unused:
        scores.push_back(piece.score);
        break;
      case Type::userDefined:
        pieceToId.insert_or_assign(piece.piece, id);
        maxPieceLength = std::max(maxPieceLength, scalarCount(piece.piece));
        // The stored score is replaced by one that grows with the length in bytes: 5 bytes give (5
        // - 1) * 0.1 = 0.4. The size becomes a double before the subtraction, so an empty piece
        // gives -0.1 instead of wrapping around.
        scores.push_back(static_cast<float>(static_cast<double>(piece.piece.size()) - 1) * 0.1f);
        break;
      case Type::byte:
        scores.push_back(piece.score);
        if (model.byteFallback) {
          if (auto value = bytePieceValue(piece.piece)) byteToId.insert_or_assign(*value, id);
        }
        break;
    }
  }
  // Ten below the worst normal piece, so an unknown step costs more than any single normal piece:
  // a lowest score of -12.5 gives -22.5.
  unknownScore = lowestNormalScore ? *lowestNormalScore - 10.0f : -10.0f;
}

std::vector<std::int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
  if (text.empty()) return {};
  std::string marked(spaceMarker);
  marked.reserve(text.size() * 2 + spaceMarker.size());
  for (char c : text) {
    if (c == ' ') {
      marked += spaceMarker;
    } else {
      marked += c;
    }
  }
  return viterbiEncode(marked);
}

std::vector<std::int64_t> SentencePieceTokenizer::viterbiEncode(std::string_view markedText) const {
  const std::string text = foundation::decodeUtf8Lossy(markedText);
  // Byte offset of every scalar, plus the end.
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx; any other byte starts a scalar. "aé" is 61 C3 A9,
    // so the offsets are 0 and 1, and the end, 3, is added below.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  const std::size_t n = offsets.size();
  offsets.push_back(text.size());
  if (n == 0) return {};

  constexpr std::int64_t noPiece = -1;
  struct Step {
    std::int64_t id = noPiece;
    std::size_t start = 0;
  };
  // best[i] is the highest score of a split of the first i scalars, and back[i] holds the last
  // step of that split.
  std::vector<float> best(n + 1, -std::numeric_limits<float>::infinity());
  std::vector<Step> back(n + 1);
  best[0] = 0.0f;

  const auto longest = static_cast<std::size_t>(std::max<std::int64_t>(maxPieceLength, 0));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lengths = std::min(n - i, longest);
    for (std::size_t length = 1; length <= lengths; ++length) {
      std::string_view candidate(text.data() + offsets[i], offsets[i + length] - offsets[i]);
      auto found = pieceToId.find(candidate);
      if (found == pieceToId.end()) continue;
      const float score = best[i] + scores[static_cast<std::size_t>(found->second)];
      // The strict comparison keeps the first split found on a tie. With "▁a" at -2, "b" at -3 and
      // "▁ab" at -4, position 3 holds -4 from the whole piece, and the later -5 does not replace
      // it.
      if (score > best[i + length]) {
        best[i + length] = score;
        back[i + length] = {found->second, i};
      }
    }
    std::string_view scalar(text.data() + offsets[i], offsets[i + 1] - offsets[i]);
    // A scalar that is itself a piece was already tried at length 1. The others get an unknown
    // step here, so there is a way forward from each position.
    if (!pieceToId.contains(scalar)) {
      const float score = best[i] + unknownScore;
      if (score > best[i + 1]) {
        best[i + 1] = score;
        back[i + 1] = {noPiece, i};
      }
    }
  }

  std::vector<std::int64_t> reversed;
  bool inUnknownRun = false;
  for (std::size_t end = n; end > 0;) {
    const Step step = back[end];
    if (step.id != noPiece) {
      reversed.push_back(step.id);
      inUnknownRun = false;
    } else {
      std::string_view scalar(text.data() + offsets[step.start],
                              offsets[step.start + 1] - offsets[step.start]);
      bool covered = !byteToId.empty();
      for (char byte : scalar) {
        covered = covered && byteToId.contains(static_cast<std::uint8_t>(byte));
      }
      if (covered) {
        // Bytes are pushed last to first because the whole list is turned round at the end: "é" is
        // pushed as A9, C3 and comes out as C3, A9.
        for (auto it = scalar.rbegin(); it != scalar.rend(); ++it) {
          reversed.push_back(byteToId.at(static_cast<std::uint8_t>(*it)));
        }
        inUnknownRun = false;
      } else if (!inUnknownRun) {
        // A run of neighbouring unknown scalars gives a single id. A matched piece or a
        // byte-covered scalar ends the run, so the next unknown gives an id again.
        if (unknownId) reversed.push_back(*unknownId);
        inUnknownRun = true;
      }
    }
    end = step.start;
  }
  return {reversed.rbegin(), reversed.rend()};
}

}  // namespace drovan
