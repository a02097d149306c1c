/*
 * Exercises the loader that reads a PocketTTS language pack from disk: raw float constants, the
 * tokenizer, and voices stored as safetensors files. The fixture builds a pack in a temporary
 * directory, and the tests then damage one file at a time and compare the error's kind, payload
 * and sizes. The parser tests skip the disk and pass bytes straight in, first for the general
 * safetensors header and then for the voice snapshot layout built on it. The last test joins both
 * halves by loading voices by name through the file system.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "PocketTtsTestFiles.h"
#include "TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace pocket_constants_loader_test {
namespace {

namespace fs = std::filesystem;
using Loader = PocketTtsConstantsLoader;
using Kind = Loader::LoadError::Kind;
using foundation::FileManager;
using pockettest::floatBytes;
using pockettest::safetensors;

// The two sizes are optional because they mean something only for some errors; left empty, they
// are not compared at all.
struct Expected {
  Kind kind;
  std::string payload;
  std::optional<std::int64_t> expected = std::nullopt;
  std::optional<std::int64_t> actual = std::nullopt;
};

// Runs the call and checks the error it throws, with the label naming the table row. An exception
// of another type is not caught here, so it leaves the helper and fails the whole test.
void expectLoadError(const std::function<void()>& call, const Expected& want,
                     const std::string& label) {
  try {
    call();
    ADD_FAILURE() << label << ": no error";
  } catch (const Loader::LoadError& error) {
    EXPECT_EQ(error.errorCase(), want.kind) << label;
    EXPECT_EQ(error.payload(), want.payload) << label;
    // The description must equal the payload: the sizes are reported through their own accessors
    // and not added to the text.
    EXPECT_EQ(error.description(), want.payload) << label;
    if (want.expected) {
      EXPECT_EQ(error.expected(), *want.expected) << label;
    }
    if (want.actual) {
      EXPECT_EQ(error.actual(), *want.actual) << label;
    }
  }
}

class PocketTtsConstantsLoaderTest : public ::testing::Test {
 protected:
  // This is the folder handed to the loader. The files themselves sit one level down, in
  // "constants_bin".
  fs::path root() const { return dir_.path() / "v2.1" / "english_2026-10"; }
  fs::path constants() const { return root() / "constants_bin"; }
  void write(const std::string& name, const std::string& bytes) const {
    FileManager::writeFile(constants() / name, bytes);
  }
  // GoogleTest builds a new fixture for each test, so files written by one test are not seen by
  // another.
  foundation::TemporaryDirectory dir_;
};

TEST_F(PocketTtsConstantsLoaderTest, LoadsAPackAndReportsEachBadFile) {
  // Three rows of embeddings and no begin-of-voice file, which is why the optional constant is
  // expected to be empty below.
  pockettest::writeConstants(root(), 3, false);
  auto bundle = Loader::load(root());
  EXPECT_EQ(bundle.bosEmbedding.size(), 32u);
  EXPECT_FLOAT_EQ(bundle.bosEmbedding[3], 1.5f);
  ASSERT_EQ(bundle.textEmbedTable.size(), 3u * 1024u);
  // The table is flat and row-major: this is row 2, column 7.
  EXPECT_FLOAT_EQ(bundle.textEmbedTable[2 * 1024 + 7], 2.0f);
  EXPECT_FALSE(bundle.bosBeforeVoice.has_value());
  EXPECT_FALSE(bundle.tokenizer.encode("hello").empty());

  // Trailing bytes beyond whole values are ignored.
  for (int extra : {1, 2, 3}) {
    // 32 floats take 128 bytes, so these files hold 129, 130 and 131 bytes and still give 32
    // values.
    write("bos_emb.bin", floatBytes(std::vector<float>(32, 2.0f)) + std::string(extra, '\x7f'));
    EXPECT_EQ(Loader::load(root()).bosEmbedding, std::vector<float>(32, 2.0f)) << extra;
  }
  // One full row is the smallest table accepted; the row count comes from the file's size.
  write("text_embed_table.bin", floatBytes(std::vector<float>(1024, 1.0f)));
  write("bos_before_voice.bin", floatBytes(std::vector<float>(1024, 3.0f)) + "x");
  bundle = Loader::load(root());
  EXPECT_EQ(bundle.textEmbedTable.size(), 1024u);
  ASSERT_TRUE(bundle.bosBeforeVoice.has_value());
  EXPECT_EQ(bundle.bosBeforeVoice->size(), 1024u);

  struct Case {
    std::string label;
    std::string file;
    std::optional<std::string> bytes;  // none: removed
    Expected error;
  };
  // Sizes are reported in whole floats, not bytes: 127 / 4 gives 31 and 3 / 4 gives 0. A table
  // must hold a positive multiple of 1024 floats, so 1500 is refused although it is more than one
  // row.
  const std::vector<Case> cases = {
      {"bos 127 bytes",
       "bos_emb.bin",
       std::string(127, '\0'),
       {Kind::invalidSize, "bos_emb", 32, 31}},
      {"bos absent", "bos_emb.bin", std::nullopt, {Kind::fileNotFound, "bos_emb"}},
      {"table empty",
       "text_embed_table.bin",
       std::string(),
       {Kind::invalidSize, "text_embed_table", 1024, 0}},
      {"table 3 bytes",
       "text_embed_table.bin",
       std::string(3, '\0'),
       {Kind::invalidSize, "text_embed_table", 1024, 0}},
      {"table partial row",
       "text_embed_table.bin",
       floatBytes(std::vector<float>(1500)),
       {Kind::invalidSize, "text_embed_table", 1024, 1500}},
      {"table absent",
       "text_embed_table.bin",
       std::nullopt,
       {Kind::fileNotFound, "text_embed_table"}},
      {"tokenizer absent",
       "tokenizer.model",
       std::nullopt,
       {Kind::fileNotFound, "tokenizer.model"}},
      {"bos before voice 1023",
       "bos_before_voice.bin",
       floatBytes(std::vector<float>(1023)),
       {Kind::invalidSize, "bos_before_voice", 1024, 1023}},
  };
  for (const auto& c : cases) {
    // The pack is written afresh for each row, so the damage done by the row before is gone and
    // only one file is bad at a time.
    pockettest::writeConstants(root(), 2, true);
    if (c.bytes) {
      write(c.file, *c.bytes);
    } else {
      fs::remove(constants() / c.file);
    }
    expectLoadError([&] { Loader::load(root()); }, c.error, c.label);
  }

  pockettest::writeConstants(root(), 2, true);
  // The file exists but does not parse, which has to be told apart from a missing tokenizer. The
  // payload's wording is left open; it only must not be empty.
  write("tokenizer.model", std::string("\xff\xff\xff", 3));
  try {
    Loader::load(root());
    ADD_FAILURE() << "garbage tokenizer loaded";
  } catch (const Loader::LoadError& error) {
    EXPECT_EQ(error.errorCase(), Kind::tokenizerLoadFailed);
    EXPECT_FALSE(error.payload().empty());
  }
}

// A safetensors file is an 8-byte little-endian header length, a JSON header, and then the data.
// The offsets in the header count from the start of the data, not of the file.
TEST(PocketTtsSafetensorsTest, HeaderErrorsAndAcceptedEdges) {
  const std::string entry = R"({"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  // Eight 0xff bytes read as 2^64 - 1, the largest length the field can hold.
  const std::string huge(8, '\xff');
  std::string twoTo63(8, '\0');
  // The last byte is the most significant one in little-endian order, so 0x80 here makes exactly
  // 2^63, one more than a signed 64-bit integer can hold.
  twoTo63[7] = '\x80';
  const std::string eightZeros(8, '\0');
  // The entry claims 8 bytes but only 7 follow, so its end lies one byte past the file. The
  // expected error therefore carries the file size and the file size plus one.
  const auto pastEnd = safetensors({{"t", entry}}, std::string(7, 0));
  const auto pastEndSize = static_cast<std::int64_t>(pastEnd.size());
  struct Case {
    std::string label;
    std::string bytes;
    Expected error;
  };
  // The rows go from the outside in: length field, header text, entry fields, then offsets. In
  // "header overflow" the 10-byte file is cut to 9, leaving one byte for a header that claims 2.
  // The last rows guard the arithmetic: 2^64 does not fit in 64 bits, 2^63 - 1 would overflow once
  // the start of the data is added to it, and a begin of -8 would point back into the header.
  const std::vector<Case> cases = {
      {"7 bytes", std::string(7, '\0'), {Kind::invalidSize, "v.safetensors: too small", 8, 7}},
      {"length 2^63",
       huge + "{}",
       {Kind::invalidSize, "v.safetensors: header length 18446744073709551615 exceeds Int.max",
        9223372036854775807LL, 10}},
      {"length exactly 2^63",
       twoTo63 + "{}",
       {Kind::invalidSize, "v.safetensors: header length 9223372036854775808 exceeds Int.max",
        9223372036854775807LL, 10}},
      {"header overflow",
       safetensors("{}").substr(0, 9),
       {Kind::invalidSize, "v.safetensors: header overflow", 9, 2}},
      {"not an object",
       safetensors("[1,2]"),
       {Kind::malformed, "v.safetensors: header is not a JSON object"}},
      {"no dtype",
       safetensors({{"t", R"({"shape":[1],"data_offsets":[0,4]})"}}, std::string(4, 0)),
       {Kind::malformed, "v.safetensors: malformed entry 't'"}},
      {"dtype number",
       safetensors({{"t", R"({"dtype":1,"shape":[1],"data_offsets":[0,4]})"}}),
       {Kind::malformed, "v.safetensors: malformed entry 't'"}},
      {"three offsets",
       safetensors({{"t", R"({"dtype":"F32","shape":[1],"data_offsets":[0,4,8]})"}}),
       {Kind::malformed, "v.safetensors: malformed entry 't'"}},
      {"shape not array",
       safetensors({{"t", R"({"dtype":"F32","shape":3,"data_offsets":[0,4]})"}}),
       {Kind::malformed, "v.safetensors: malformed entry 't'"}},
      {"shape string",
       safetensors({{"t", R"({"dtype":"F32","shape":["1"],"data_offsets":[0,4]})"}}),
       {Kind::malformed, "v.safetensors: bad shape for 't'"}},
      {"offset string",
       safetensors({{"t", R"({"dtype":"F32","shape":[1],"data_offsets":["0",4]})"}}),
       {Kind::malformed, "v.safetensors: bad offsets for 't'"}},
      {"negative span",
       safetensors({{"t", R"({"dtype":"F32","shape":[1],"data_offsets":[8,4]})"}},
                   std::string(8, 0)),
       {Kind::invalidSize, "v.safetensors: negative span for 't'", 8, 4}},
      {"one byte past the end",
       pastEnd,
       {Kind::invalidSize, "v.safetensors: tensor 't' overflows file", pastEndSize,
        pastEndSize + 1}},
      {"end past 64 bits",
       safetensors(
           {{"t", R"({"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551616]})"}}),
       {Kind::invalidSize, "v.safetensors: tensor 't' overflows file"}},
      {"end near int max",
       safetensors(
           {{"t", R"({"dtype":"F32","shape":[1],"data_offsets":[0,9223372036854775807]})"}}),
       {Kind::invalidSize, "v.safetensors: tensor 't' overflows file"}},
      {"begin before the data",
       safetensors({{"t", R"({"dtype":"F32","shape":[1],"data_offsets":[-8,0]})"}}),
       {Kind::malformed, "v.safetensors: bad offsets for 't'"}},
  };
  for (const auto& c : cases) {
    // The name "v" becomes the "v.safetensors: " prefix of every expected message.
    expectLoadError([&] { Loader::parseSafetensors(c.bytes, "v"); }, c.error, c.label);
  }
  // Eight zero bytes: an empty header that is no JSON at all.
  try {
    Loader::parseSafetensors(eightZeros, "v");
    ADD_FAILURE();
  } catch (const Loader::LoadError& error) {
    EXPECT_EQ(error.errorCase(), Kind::malformed);
    // What follows the prefix is not pinned, which is why this case stands outside the table with
    // its exact payloads.
    EXPECT_TRUE(error.payload().starts_with("v.safetensors: header JSON parse failed: "))
        << error.payload();
  }

  // A header without tensors is valid here; the snapshot parser is the one that refuses it.
  // "__metadata__" is never reported as a tensor.
  EXPECT_TRUE(Loader::parseSafetensors(safetensors("{}"), "v").empty());
  EXPECT_TRUE(Loader::parseSafetensors(safetensors(R"({"__metadata__":{"a":"b"}})"), "v").empty());

  // Non-object members are skipped; an empty shape and span are kept; fractions truncate; the
  // last data byte may be used.
  const std::string data(12, '\x01');
  // The span [4.7, 12] becomes 4 to 12, which is 8 bytes and ends exactly at the 12 data bytes.
  // Two BF16 values would need only 4 bytes, so this also shows that the general parser does not
  // compare the span with shape and dtype.
  const auto bytes =
      safetensors({{"note", "\"text\""},
                   {"n", "5"},
                   {"empty", R"({"dtype":"I64","shape":[],"data_offsets":[0,0]})"},
                   {"frac", R"({"dtype":"BF16","shape":[2.9,1],"data_offsets":[4.7,12]})"}},
                  data);
  const auto tensors = Loader::parseSafetensors(bytes, "v");
  ASSERT_EQ(tensors.size(), 2u);
  // The data starts after the length field and the JSON, and the parser returns offsets from the
  // start of the file, so this is added to each expected offset.
  const auto header = static_cast<std::int64_t>(bytes.size() - data.size());
  EXPECT_TRUE(tensors.at("empty").shape.empty());
  EXPECT_EQ(tensors.at("empty").byteCount, 0);
  EXPECT_EQ(tensors.at("empty").byteOffset, header);
  EXPECT_EQ(tensors.at("frac").shape, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(tensors.at("frac").dtype, "BF16");
  EXPECT_EQ(tensors.at("frac").byteOffset, header + 4);
  EXPECT_EQ(tensors.at("frac").byteCount, 8);
}

// A voice snapshot needs, for each layer, an F32 cache of shape [2, 1, positions, 16, 64] and an
// I64 offset of shape [1]. Each row breaks one of these rules while the header itself stays valid.
TEST(PocketTtsSafetensorsTest, SnapshotErrors) {
  using pockettest::SnapshotLayer;
  using pockettest::voiceSnapshot;
  // The JSON is put together from text so that a row can state a dtype, shape and span that
  // disagree with each other.
  const auto cache = [](int i, const std::string& dtype, const std::string& shape,
                        const std::string& span) {
    return pockettest::Member{
        "transformer.layers." + std::to_string(i) + ".self_attn/cache",
        "{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":" + span + "}"};
  };
  const auto offset = [](int i, const std::string& dtype, const std::string& shape,
                         const std::string& span) {
    return pockettest::Member{
        "transformer.layers." + std::to_string(i) + ".self_attn/offset",
        "{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":" + span + "}"};
  };
  const std::string good = "[2,1,1,16,64]";
  const std::string cacheSpan = "[0,8192]";
  const std::string offsetSpan = "[8192,8200]";
  // One position takes 2 × 16 × 64 = 2048 floats, or 8192 bytes, and the 8-byte offset follows,
  // which gives 8200.
  const std::string data(8200, '\0');
  struct Case {
    std::string label;
    std::string bytes;
    Expected error;
  };
  // Several rows differ from a good file in just one respect. The shape [2,1,1,8,128] has the
  // right number of values but the wrong layout, and the I32 offset has a span that suits its
  // dtype. Where two layers appear by hand they point at the same bytes, which the parser accepts.
  // The last row declares I64 over 4 bytes at the very end of the file, so reading 8 bytes from
  // there would run past it.
  const std::vector<Case> cases = {
      {"metadata only",
       safetensors(R"({"__metadata__":{}})"),
       {Kind::invalidSize, "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0}},
      {"gap",
       voiceSnapshot({{0, 1, 1, 0}, {1, 1, 1, 0}, {3, 1, 1, 0}}),
       {Kind::invalidSize, "v.safetensors: layer indices not contiguous (gap at 2)", 2, 3}},
      {"missing offset",
       safetensors({cache(0, "F32", good, cacheSpan), cache(1, "F32", good, cacheSpan),
                    offset(0, "I64", "[1]", offsetSpan)},
                   data),
       {Kind::malformed,
        "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"}},
      {"bad first shape",
       safetensors(
           {cache(0, "F32", "[2,1,1,8,128]", cacheSpan), offset(0, "I64", "[1]", offsetSpan)},
           data),
       {Kind::malformed, "v.safetensors: unexpected cache shape [2, 1, 1, 8, 128]"}},
      {"shape mismatch",
       safetensors(
           {cache(0, "F32", good, cacheSpan), offset(0, "I64", "[1]", offsetSpan),
            cache(1, "F32", "[2,1,2,16,64]", cacheSpan), offset(1, "I64", "[1]", offsetSpan)},
           data),
       {Kind::malformed,
        "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 2, 16, 64] vs [2, 1, 1, 16, 64])"}},
      {"f16 cache",
       safetensors({cache(0, "F16", good, cacheSpan), offset(0, "I64", "[1]", offsetSpan)}, data),
       {Kind::malformed, "v.safetensors: layer 0 cache dtype F16 (want F32)"}},
      {"i32 offset",
       safetensors({cache(0, "F32", good, cacheSpan), offset(0, "I32", "[1]", "[8192,8196]")},
                   data),
       {Kind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I32)"}},
      {"offset shape",
       safetensors({cache(0, "F32", good, cacheSpan), offset(0, "I64", "[1,1]", offsetSpan)}, data),
       {Kind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1, 1], I64)"}},
      {"short offset at the end of the file",
       safetensors({cache(0, "F32", good, cacheSpan), offset(0, "I64", "[1]", "[8196,8200]")},
                   data),
       {Kind::malformed, "v.safetensors: layer 0 offset shape/dtype unexpected ([1], I64)"}},
  };
  for (const auto& c : cases) {
    expectLoadError([&] { Loader::parseVoiceSnapshot(c.bytes, "v"); }, c.error, c.label);
  }

  // Tensors with a non-numeric index or another suffix are ignored.
  auto bytes =
      safetensors({cache(0, "F32", good, cacheSpan),
                   offset(0, "I64", "[1]", offsetSpan),
                   {"transformer.layers.x.self_attn/cache",
                    R"({"dtype":"F16","shape":[],"data_offsets":[0,0]})"},
                   {"transformer.layers.1.self_attn/other",
                    R"({"dtype":"F16","shape":[],"data_offsets":[0,0]})"},
                   {"transformer.layers.1", R"({"dtype":"F16","shape":[],"data_offsets":[0,0]})"}},
                  data);
  // Had the entries for layer 1 or "x" been counted, the dtype, shape or index checks would have
  // thrown.
  EXPECT_EQ(Loader::parseVoiceSnapshot(bytes, "v").layers.size(), 1u);

  // Two layers, 125 positions, and an offset of 101. The offset is kept as stored, apart from the
  // length of the cache.
  const auto snapshot = Loader::parseVoiceSnapshot(voiceSnapshot(2, 125, 101), "v");
  EXPECT_EQ(snapshot.cacheSeqLen, 125);
  ASSERT_EQ(snapshot.layers.size(), 2u);
  // 2 × 125 × 1024 floats: keys and values for 125 positions.
  EXPECT_EQ(snapshot.layers[1].cache.size(), 256000u);
  EXPECT_FLOAT_EQ(snapshot.layers[1].cache.back(), 0.25f);
  EXPECT_EQ(snapshot.layers[0].offset, 101);
}

// Sanitising drops path separators, dots, hyphens and spaces but keeps letters, digits and
// underscores, so a name such as "../alba" still resolves inside the constants folder.
TEST_F(PocketTtsConstantsLoaderTest, VoicesAreFoundBySanitisedName) {
  // No pack is written here, so the folder must be made first. Loading a voice needs only the
  // voice's own file, not the other constants.
  FileManager::createDirectory(constants(), true);
  // Each file carries a different offset, which tells the checks below which file was really
  // opened.
  write("alba.safetensors", pockettest::voiceSnapshot(6, 3, 42));
  write("twowords.safetensors", pockettest::voiceSnapshot(1, 1, 5));
  write("caf\u00E9_1.safetensors", pockettest::voiceSnapshot(1, 1, 6));
  write("Zo\u00EB.safetensors", pockettest::voiceSnapshot(1, 1, 8));

  struct Case {
    std::string name;
    std::int64_t offset;
  };
  for (const auto& c : std::vector<Case>{{"alba", 42},
                                         {"../alba", 42},
                                         {"al.ba", 42},
                                         {"two-words", 5},
                                         {"two words", 5},
                                         {"caf\u00E9_1", 6},
                                         // A combining accent is composed with its letter.
                                         {"cafe\u0301_1", 6},
                                         {"Zo\u00EB", 8},
                                         {"Zoe\u0308", 8}}) {
    const auto voice = Loader::loadVoice(c.name, root());
    // A voice from a snapshot brings its cache ready made, so it has no audio prompt left to run
    // through the model.
    EXPECT_TRUE(voice.audioPrompt.empty()) << c.name;
    EXPECT_EQ(voice.promptLength, 0) << c.name;
    ASSERT_TRUE(voice.cacheSnapshot.has_value()) << c.name;
    EXPECT_EQ(voice.cacheSnapshot->layers.front().offset, c.offset) << c.name;
  }
  EXPECT_EQ(Loader::loadVoice("alba", root()).cacheSnapshot->layers.size(), 6u);
  // A prepended letter joins the slash behind it into one character: only the letter stays.
  write("\u0D4Ex.safetensors", pockettest::voiceSnapshot(1, 1, 7));
  EXPECT_EQ(Loader::sanitizeVoiceName("\u0D4E/x"), "\u0D4Ex");
  EXPECT_EQ(Loader::loadVoice("\u0D4E/x", root()).cacheSnapshot->layers.front().offset, 7);
  // Nothing is left of these names after sanitising, so they are refused before any file is looked
  // up, and the payload quotes the name as given.
  for (const std::string name : {"../-", "", " . "}) {
    expectLoadError([&] { Loader::loadVoice(name, root()); },
                    {Kind::fileNotFound, "invalid voice name: " + name}, name);
  }
  // Here something is left, so the payload names the file that was looked for, without the "../".
  expectLoadError([&] { Loader::loadVoice("../marius", root()); },
                  {Kind::fileNotFound, "marius.safetensors"}, "absent");
  // Five bytes cannot hold the 8-byte length field. The parser's message carries the voice's file
  // name as its prefix.
  write("bad.safetensors", "short");
  expectLoadError([&] { Loader::loadVoice("bad", root()); },
                  {Kind::invalidSize, "bad.safetensors: too small", 8, 5}, "bad");
}

}  // namespace
}  // namespace pocket_constants_loader_test
}  // namespace drovan
