/*
 * Tests the sentence piece model reader and the tokenizer built on it, mostly with model files
 * assembled byte by byte in memory. The helpers nest: varint and key form the wire primitives,
 * delimited and fixed32 wrap payloads, pieceMessage encodes one entry, and model joins entries
 * into a whole file. Reader tests pass such bytes to readModelProto and compare pieces or the
 * error kind; tokenizer tests pass them to the constructor and compare ids, which are the
 * positions of pieces in the model. The last test uses a model and expected ids read from disk.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TTS/Subword/SubwordTokenizer.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace sentence_piece_tokenizer_test {
namespace {

using Kind = SentencePieceProto::ParseError::Kind;
using Type = SentencePieceProto::PieceType;
using Ids = std::vector<std::int64_t>;

// Protobuf wire encoding, by hand.
std::string varint(std::uint64_t value) {
  std::string out;
  do {
    // Seven bits go into each byte, lowest group first, with the high bit set while more follow:
    // 300 becomes AC 02. The do loop makes 0 one byte instead of none.
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value != 0);
  return out;
}
// Field 35 with wire type 0 is 280, which itself needs two bytes, 98 02.
std::string key(std::uint64_t field, std::uint64_t wireType) {
  return varint(field * 8 + wireType);
}
std::string delimited(std::uint64_t field, const std::string& payload) {
  return key(field, 2) + varint(payload.size()) + payload;
}
std::string fixed32(std::uint64_t field, float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  std::string out = key(field, 5);
  // Shifting picks the bytes in little-endian order whatever the host's own order is.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
  return out;
}

struct P {
  std::string text;
  float score = 0.0f;
  std::optional<std::uint64_t> type;
};
std::string pieceMessage(const P& p) {
  std::string out = delimited(1, p.text) + fixed32(2, p.score);
  // An unset type leaves the field out, which is not the same input as a type of 0.
  if (p.type) out += key(3, 0) + varint(*p.type);
  return out;
}
// A model: pieces in order; the trainer section only when `byteFallback` is given.
std::string model(const std::vector<P>& pieces, std::optional<bool> byteFallback = std::nullopt) {
  std::string out;
  for (const auto& p : pieces) out += delimited(1, pieceMessage(p));
  if (byteFallback) out += delimited(2, key(35, 0) + varint(*byteFallback ? 1 : 0));
  return out;
}

Kind parseFailure(const std::string& data) {
  try {
    SentencePieceProto::readModelProto(data);
  } catch (const SentencePieceProto::ParseError& error) {
    return error.errorCase();
  }
  // This line is what fails a case that expects invalidData when nothing is thrown, because the
  // value returned next would match.
  ADD_FAILURE() << "no error";
  return Kind::invalidData;
}

// UTF-8 for U+2581, the character that stands for a space in pieces.
const std::string marker = "\xE2\x96\x81";

TEST(SentencePieceProtoTest, ReadsPiecesAndSkipsOtherFields) {
  EXPECT_TRUE(SentencePieceProto::readModelProto("").pieces.empty());
  EXPECT_FALSE(SentencePieceProto::readModelProto("").byteFallback);

  // Unlisted fields surround the real ones in each wire type that can be skipped: varint, eight
  // bytes and four bytes here, a length-prefixed one in data below.
  std::string piece = key(7, 0) + varint(300) + pieceMessage({"ab", -1.5f, 4}) + key(9, 1) +
                      std::string(8, '\x7f') + key(10, 5) + "abcd" + key(1, 0) + varint(5);
  std::string data = key(3, 2) + varint(3) + "xyz" + delimited(1, piece) +
                     delimited(1, pieceMessage({"c", 0.25f, 9})) + delimited(1, "") +
                     delimited(2, key(35, 0) + varint(1) + key(36, 0) + varint(1)) + key(99, 1) +
                     std::string(8, '\0');
  auto parsed = SentencePieceProto::readModelProto(data);
  ASSERT_EQ(parsed.pieces.size(), 3u);
  // A listed field with another wire type (text as a varint) is skipped, not misread.
  EXPECT_EQ(parsed.pieces[0], (SentencePieceProto::Piece{"ab", -1.5f, Type::userDefined}));
  EXPECT_EQ(parsed.pieces[1], (SentencePieceProto::Piece{"c", 0.25f, Type::normal}));
  EXPECT_EQ(parsed.pieces[2], (SentencePieceProto::Piece{"", 0.0f, Type::normal}));
  EXPECT_TRUE(parsed.byteFallback);

  // Type 0 and 7 read as normal; a later trainer section replaces the flag.
  auto types = SentencePieceProto::readModelProto(
      model({{"a", 0, 0}, {"b", 0, 7}, {"c", 0, 6}}, true) + delimited(2, key(35, 0) + varint(0)));
  EXPECT_EQ(types.pieces[0].type, Type::normal);
  EXPECT_EQ(types.pieces[1].type, Type::normal);
  EXPECT_EQ(types.pieces[2].type, Type::byte);
  EXPECT_FALSE(types.byteFallback);
}

TEST(SentencePieceProtoTest, MalformedDataFailsWithItsCase) {
  const std::string good = model({{"hello", -1.0f, 1}});
  // Lengths are judged against the enclosing message: in "text past its piece" the outer length is
  // 3, so after the inner key and length one byte is left for a text of 5, although the file has
  // more. The lengths 2^63 and 2^64-1 would turn negative or wrap if simply added to a position,
  // yet have to end as unexpectedEnd.
  const struct {
    const char* name;
    std::string data;
    Kind expected;
  } cases[] = {
      {"bad UTF-8 piece", model({{"\xC3\x28", 0, 1}}), Kind::invalidUtf8},
      {"cut inside a piece", good.substr(0, good.size() - 3), Kind::unexpectedEnd},
      {"cut inside a varint", key(1, 2) + "\x80", Kind::unexpectedEnd},
      {"cut inside a fixed32", delimited(1, key(2, 5) + "ab"), Kind::unexpectedEnd},
      {"wire type 3", key(5, 3), Kind::invalidData},
      {"wire type 4 in a piece", delimited(1, key(5, 4)), Kind::invalidData},
      {"wire type 6", key(5, 6), Kind::invalidData},
      {"wire type 7", key(5, 7), Kind::invalidData},
      {"eleven-byte varint", key(4, 0) + std::string(10, '\x80') + "\x01", Kind::invalidData},
      {"length 2^63", key(1, 2) + varint(std::uint64_t{1} << 63) + "abc", Kind::unexpectedEnd},
      {"length 2^64-1", key(1, 2) + varint(~std::uint64_t{0}) + "abc", Kind::unexpectedEnd},
      {"length 2^64-1 in a skipped field", key(12, 2) + varint(~std::uint64_t{0}),
       Kind::unexpectedEnd},
      {"text past its piece", key(1, 2) + varint(3) + key(1, 2) + varint(5) + "abcdefgh",
       Kind::unexpectedEnd},
      {"fixed64 past the end", key(6, 1) + "1234567", Kind::unexpectedEnd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFailure(c.data), c.expected) << c.name;
  }
  // Ten bytes with bit 63 from the tenth still read.
  EXPECT_NO_THROW(SentencePieceProto::readModelProto(key(4, 0) + std::string(9, '\xff') + "\x01"));
}

// ids: 0 unknown, 1 "▁", 2 "a", 3 "b", 4 "ab", 5 "▁a", 6 control, 7/8 bytes C3 and A9.
std::string smallModel(std::optional<bool> byteFallback) {
  // The scores set up a tie: after the marker, "ab" scores -4, the same as "a" plus "b", and the
  // expected ids show the whole piece winning. "▁a" plus "b" totals -7 against -5 for the marker
  // plus "ab".
  return model({{"<unk>", 0, 2},
                {marker, -1.0f, 1},
                {"a", -2.0f, 1},
                {"b", -2.0f, 1},
                {"ab", -4.0f, 1},
                {marker + "a", -5.0f, 1},
                {"<s>", 0, 3},
                {"<0xC3>", 0, 6},
                {"<0xA9>", 0, 6}},
               byteFallback);
}

TEST(SentencePieceTokenizerTest, TablesFollowThePieceTypes) {
  SentencePieceTokenizer tokenizer(model({{"<unk>", 5, 2},
                                          {"x", -3.0f, 1},
                                          {"x", -1.0f, 1},
                                          {"abc", 7.0f, 4},
                                          {"\xC3\xA9", -9.0f, 4},
                                          {"<0x41>", 0, 6},
                                          {"<0xZZ>", 0, 6},
                                          {"<unk>", 1, 2},
                                          {"qq", -6.0f, 5}},
                                         true));
  // The later entry for a repeated text is the one found here; for the unknown piece, checked
  // below, it is the first.
  EXPECT_EQ(tokenizer.pieceToId.at("x"), 2);
  // User-defined pieces do not keep the scores 7 and -9 from the file.
  EXPECT_FLOAT_EQ(tokenizer.scores[3], 0.2f);
  EXPECT_FLOAT_EQ(tokenizer.scores[4], 0.1f);
  EXPECT_EQ(tokenizer.maxPieceLength, 3);
  EXPECT_EQ(tokenizer.byteToId.size(), 1u);
  EXPECT_EQ(tokenizer.byteToId.at(0x41), 5);
  EXPECT_EQ(tokenizer.unknownId, 0);
  // Ten below the lowest normal score: -3 - 10. The -6 of "qq" and the -9 of the user-defined
  // piece do not count.
  EXPECT_FLOAT_EQ(tokenizer.unknownScore, -13.0f);
  EXPECT_FALSE(tokenizer.pieceToId.contains("qq"));
  EXPECT_EQ(tokenizer.scores.size(), 9u);
  EXPECT_EQ(tokenizer.encode("abc"), (Ids{0, 3}));  // "▁" is not a piece here
}

TEST(SentencePieceTokenizerTest, SegmentationRules) {
  SentencePieceTokenizer withBytes(smallModel(true));
  SentencePieceTokenizer withoutBytes(smallModel(false));
  SentencePieceTokenizer noTrainerSpec(smallModel(std::nullopt));
  // encode puts a marker in front and turns each space into one, so "ab ba" is segmented as
  // ▁ab▁ba. A scalar that no piece covers becomes its byte pieces if the model has them and
  // fallback is on, otherwise the unknown id.
  const struct {
    const char* name;
    const SentencePieceTokenizer* tokenizer;
    std::string text;
    Ids expected;
  } cases[] = {
      {"empty", &withBytes, "", {}},
      {"one space is two markers", &withBytes, " ", {1, 1}},
      {"whole piece against its halves", &withBytes, "ab", {1, 4}},
      {"marker word marker word", &withBytes, "ab ba", {1, 4, 1, 3, 2}},
      {"é by its byte pieces", &withBytes, "\xC3\xA9", {1, 7, 8}},
      {"é without byte fallback", &withoutBytes, "\xC3\xA9", {1, 0}},
      {"no trainer section", &noTrainerSpec, "\xC3\xA9", {1, 0}},
      {"adjacent unknowns merge", &withoutBytes, "xy", {1, 0}},
      {"separated unknowns stay two", &withoutBytes, "xay", {1, 0, 2, 0}},
      {"scalar without a byte piece", &withBytes, "z\xC3\xA9z", {1, 0, 7, 8, 0}},
      {"tabs and doubled spaces stay", &withBytes, "a  \tb", {1, 2, 1, 1, 0, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tokenizer->encode(c.text), c.expected) << c.name;
  }
  // viterbiEncode adds no marker, so id 1 is absent here, unlike in encode("ab").
  EXPECT_EQ(withBytes.viterbiEncode(""), Ids{});
  EXPECT_EQ(withBytes.viterbiEncode("ab"), (Ids{4}));
}

TEST(SentencePieceTokenizerTest, ModelsWithoutUnknownOrWithoutAnyPiece) {
  // No unknown piece and no byte fallback: uncovered scalars vanish.
  SentencePieceTokenizer noUnknown(model({{marker, -1, 1}, {"a", -1, 1}}));
  EXPECT_EQ(noUnknown.encode("xa y"), (Ids{0, 1, 0}));
  EXPECT_EQ(noUnknown.unknownId, std::nullopt);

  // No normal or user-defined piece: every scalar takes the no-piece rule.
  SentencePieceTokenizer onlyUnknown(model({{"<unk>", 0, 2}, {"<s>", 0, 3}}));
  EXPECT_EQ(onlyUnknown.maxPieceLength, 0);
  // With no normal piece to take a minimum from, the base is 0.
  EXPECT_FLOAT_EQ(onlyUnknown.unknownScore, -10.0f);
  EXPECT_EQ(onlyUnknown.encode("hi there"), (Ids{0}));
  SentencePieceTokenizer onlyBytes(model(
      {{"<unk>", 0, 2}, {"<0xE2>", 0, 6}, {"<0x96>", 0, 6}, {"<0x81>", 0, 6}, {"<0x61>", 0, 6}},
      true));
  // The leading marker has no piece either, so its three bytes E2 96 81 give ids 1 to 3 before 61
  // gives 4.
  EXPECT_EQ(onlyBytes.encode("a"), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(onlyBytes.encode("ab"), (Ids{1, 2, 3, 4, 0}));
  EXPECT_EQ(SentencePieceTokenizer("").encode("anything"), Ids{});
}

// A small unigram model trained by scripts/make-subword-model-fixture.sh; the expected ids
// were printed by the reference tokenizer when the fixture was made.
TEST(SentencePieceTokenizerTest, TrainedModelMatchesTheReferenceTokenizer) {
  const auto folder = std::filesystem::path(DROVAN_SOURCE_DIR) / "tests/fixtures/tts";
  SentencePieceTokenizer tokenizer(
      foundation::FileManager::readFile(folder / "tiny-unigram.model"));
  const auto expected = foundation::FileManager::readFile(folder / "tiny-unigram.ids.tsv");
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < expected.size()) {
    auto end = expected.find('\n', start);
    if (end == std::string::npos) end = expected.size();
    const std::string line = expected.substr(start, end - start);
    start = end + 1;
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string text = line.substr(0, tab);
    // The fixture writes a tab inside the text as a backslash and a t, since a real tab ends the
    // text column.
    for (std::size_t at; (at = text.find("\\t")) != std::string::npos;) text.replace(at, 2, "\t");
    Ids ids;
    std::size_t pos = tab + 1;
    while (pos < line.size()) {
      auto next = line.find(' ', pos);
      if (next == std::string::npos) next = line.size();
      ids.push_back(std::stoll(line.substr(pos, next - pos)));
      pos = next + 1;
    }
    EXPECT_EQ(tokenizer.encode(text), ids) << text;
    ++lines;
  }
  // An empty or truncated fixture would otherwise pass with little or nothing compared.
  EXPECT_GE(lines, 8u);
}

}  // namespace
}  // namespace sentence_piece_tokenizer_test
}  // namespace drovan
