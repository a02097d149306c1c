/*
 * Pins the reader of safetensors files, first on bytes built in memory, then on the tables and
 * voices loaded through it. Parsing checks the header and each entry's offsets; dtype, alignment
 * and shape against data are checked when a tensor is read, and the sizes the models need only by
 * validate(). The tests follow these stages, so each error is expected from the stage that raises
 * it. failure() turns a ChatterboxError into its description for comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ChatterboxTestFiles.h"
#include "TTS/Chatterbox/ChatterboxError.h"
#include "TTS/Chatterbox/SafetensorsFile.h"
#include "ci/SkipOrFail.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace chatterbox_tables_test {

using chatterboxtest::rawSafetensors;
using chatterboxtest::safetensors;
using chatterboxtest::Tensor;

// description() puts this before the message, so the tables below list only the part that differs.
const std::string kPrefix = "Chatterbox asset is malformed: ";

// Returns the description of the ChatterboxError that f throws, prefix included. A
// foundation::JsonError is not caught here, so tests of unparsable JSON must catch it themselves.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const ChatterboxError& e) {
    EXPECT_EQ(e.errorCase(), ChatterboxError::Kind::malformedAsset);
    return e.description();
  }
  return "no error";
}

SafetensorsFile parse(const std::string& bytes) { return SafetensorsFile(bytes, "t.safetensors"); }

TEST(SafetensorsFile, RejectsBrokenHeaders) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Wraps one entry named x over 16 data bytes, so that the entry is the only thing wrong. An end
  // of 17 is one byte too far.
  const auto entry = [](const std::string& body) {
    return rawSafetensors(R"({"x":)" + body + "}", std::string(16, '\0'));
  };
  // The strings with NUL bytes need their explicit length, or they would stop at the first NUL. A
  // file starts with an 8-byte little-endian header length: 7 bytes cannot hold it, length 1
  // points past the end of an 8-byte file, and eight 0xff bytes are −1 when read as signed.
  const std::vector<Case> cases = {
      {"7 bytes", std::string(7, '\0'), "t.safetensors: truncated header"},
      {"length 1 in an 8-byte file", std::string("\x01\0\0\0\0\0\0\0", 8),
       "t.safetensors: bad JSON header"},
      {"negative length", std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + "{}",
       "t.safetensors: bad JSON header"},
      {"array header", rawSafetensors("[1,2]", ""), "t.safetensors: bad JSON header"},
      {"end before begin", entry(R"({"dtype":"F32","shape":[1],"data_offsets":[4,2]})"),
       "t.safetensors: entry x"},
      {"negative begin", entry(R"({"dtype":"F32","shape":[1],"data_offsets":[-1,3]})"),
       "t.safetensors: entry x"},
      {"three offsets", entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,4,8]})"),
       "t.safetensors: entry x"},
      {"end beyond data", entry(R"({"dtype":"F32","shape":[1],"data_offsets":[0,17]})"),
       "t.safetensors: entry x"},
      {"negative dimension", entry(R"({"dtype":"F32","shape":[-1,4],"data_offsets":[0,4]})"),
       "t.safetensors: entry x"},
      {"fractional dimension", entry(R"({"dtype":"F32","shape":[1.5],"data_offsets":[0,4]})"),
       "t.safetensors: entry x"},
      {"dtype missing", entry(R"({"shape":[1],"data_offsets":[0,4]})"), "t.safetensors: entry x"},
      {"dtype a number", entry(R"({"dtype":7,"shape":[1],"data_offsets":[0,4]})"),
       "t.safetensors: entry x"},
      {"shape missing", entry(R"({"dtype":"F32","data_offsets":[0,4]})"), "t.safetensors: entry x"},
      {"not an object", entry("[]"), "t.safetensors: entry x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { parse(c.bytes); }), kPrefix + c.message) << c.what;
  }
}

TEST(SafetensorsFile, ParserErrorsPassThroughAndMetadataIsSkipped) {
  // Text that is not JSON raises the parser's own error; valid JSON of the wrong shape, like
  // "[1,2]" above, raises a ChatterboxError.
  EXPECT_THROW(parse(rawSafetensors("{not json", "")), foundation::JsonError);
  // The error names the file and where in the header the parser stopped.
  try {
    SafetensorsFile(rawSafetensors("{\"a\": {\"dtype\": \"F32\",\n\"shape\": [1,}}", ""),
                    "t3.safetensors");
    ADD_FAILURE();
  } catch (const foundation::JsonError& error) {
    EXPECT_NE(error.description().find("(t3.safetensors: The given data was not valid JSON."),
              std::string::npos)
        << error.description();
    EXPECT_NE(error.description().find("line 2, column"), std::string::npos) << error.description();
  }
  // The array would be refused as a tensor entry, so the key is skipped by name before its value
  // is checked.
  const auto file = parse(rawSafetensors(R"({"__metadata__":[1,"x"]})", ""));
  EXPECT_TRUE(file.entries().empty());
  EXPECT_EQ(failure([&] { file.floats("text_emb"); }), kPrefix + "missing tensor 'text_emb'");
  // Integral floats are integers; the data region starts right after the header.
  const std::string header =
      R"({"a":{"dtype":"F32","shape":[1.0],"data_offsets":[0.0,4e0],"extra":1}})";
  const auto whole = parse(rawSafetensors(header, "abcd"));
  EXPECT_EQ(whole.entry("a").end, 4);
  EXPECT_EQ(whole.dataStart(), 8 + static_cast<std::int64_t>(header.size()));
}

TEST(SafetensorsFile, ReadsTypedTensorsAndTheirErrors) {
  // Parsing accepts all of these, even "odd" and "short", whose bytes do not fit their shapes.
  // "huge" multiplies to just over 2^63 − 1, and "wide" to 2^64, which would wrap to 0 in 64 bits
  // and seem to match its empty data.
  const auto file = parse(safetensors({
      Tensor::f32("row", {1, 1, 80}, chatterboxtest::pattern(80)),
      Tensor::f32("scalar", {}, {2.5f}),
      Tensor::f32("empty", {0, 768}, {}),
      Tensor::f32("bent", {2, 1, 5}, chatterboxtest::pattern(10)),
      Tensor::f16("half", {3}, {1.5f, -0.25f, 65504.0f}),
      {"bf", "BF16", {3}, std::string(6, '\1')},
      {"odd", "BF16", {3}, std::string(5, '\1')},
      Tensor::i32("ids", {4}, {1, -2, 3, 2147483647}),
      {"ints6", "I32", {2}, std::string(6, '\0')},
      Tensor::f32("short", {2, 3}, std::vector<float>(5, 1.0f)),
      Tensor::f32("huge", {3037000500, 3037000500, 1}, {}),
      Tensor::f32("wide", {4, 4611686018427387904}, {}),
  }));

  // The first dimension gives the rows and the rest fold into columns: {2, 1, 5} is 2 × 5. A
  // scalar is 1 × 1, and an empty table keeps its width.
  const struct {
    const char* name;
    std::int64_t rows, cols;
    std::size_t count;
  } shapes[] = {{"row", 1, 80, 80}, {"scalar", 1, 1, 1}, {"empty", 0, 768, 0}, {"bent", 2, 5, 10}};
  for (const auto& s : shapes) {
    const auto table = file.table(s.name);
    EXPECT_EQ(table.rows, s.rows) << s.name;
    EXPECT_EQ(table.cols, s.cols) << s.name;
    EXPECT_EQ(table.values.size(), s.count) << s.name;
  }
  EXPECT_EQ(file.table("row").values, chatterboxtest::pattern(80));
  EXPECT_EQ(file.floats("half"), (std::vector<float>{1.5f, -0.25f, 65504.0f}));
  // 2147483647 has no exact float value, so the ids must not pass through float on the way.
  EXPECT_EQ(file.int32s("ids"), (std::vector<std::int32_t>{1, -2, 3, 2147483647}));

  // Alignment is checked before BF16 is refused: "bf" with 6 bytes fails on its dtype, "odd" with
  // 5 on its length.
  const std::pair<std::function<void()>, std::string> errors[] = {
      {[&] { file.floats("bf"); }, "tensor 'bf': unsupported dtype BF16"},
      {[&] { file.floats("odd"); }, "tensor 'odd': 5 bytes not 2-aligned"},
      {[&] { file.table("ids"); }, "tensor 'ids': unsupported dtype I32"},
      {[&] { file.int32s("half"); }, "tensor 'half': expected I32, got F16"},
      {[&] { file.int32s("ints6"); }, "tensor 'ints6': 6 bytes not 4-aligned"},
      {[&] { file.table("short"); }, "tensor 'short' shape/data mismatch"},
      {[&] { file.table("huge"); }, "tensor 'huge': shape overflow"},
      {[&] { file.table("wide"); }, "tensor 'wide': shape overflow"},
      {[&] { file.table("nothing"); }, "missing tensor 'nothing'"},
  };
  for (const auto& [call, message] : errors) EXPECT_EQ(failure(call), kPrefix + message);
}

// Every half-precision bit pattern widens to the same single-precision bits as numpy does.
TEST(SafetensorsFile, WidensEveryHalfLikeNumpy) {
  foundation::TemporaryDirectory dir;
  const auto out = dir.path() / "widened.f32";
  // numpy writes the 65536 widened values as raw floats, in the order of their bit patterns, to
  // the path given as its argument.
  const std::string command =
      "/usr/bin/python3 -c \"import numpy as n,sys; "
      "n.arange(65536,dtype=n.uint32).astype(n.uint16).view(n.float16).astype(n.float32)"
      ".tofile(sys.argv[1])\" '" +
      out.string() + "'";
  if (std::system(command.c_str()) != 0) {
    SKIP_OR_FAIL_UNDER_CI() << "python3 with numpy is not available";
  }
  const auto expected = foundation::FileManager::readFile(out);
  // Must end the test on a short file, since the loop below reads 4 bytes for every pattern.
  ASSERT_EQ(expected.size(), 65536u * 4);

  std::string bits(65536 * 2, '\0');
  // Low byte first, as the format stores it: pattern 0x3c01 becomes 01 3c.
  for (std::uint32_t i = 0; i < 65536; ++i) {
    bits[2 * i] = static_cast<char>(i & 0xff);
    bits[2 * i + 1] = static_cast<char>(i >> 8);
  }
  const auto file = parse(safetensors({{"all", "F16", {65536}, bits}}));
  const auto values = file.floats("all");
  ASSERT_EQ(values.size(), 65536u);
  int mismatches = 0;
  // Compares bits, not floats: a NaN never equals itself, and −0 equals +0. Every mismatch is
  // counted, but only the first five are printed.
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t got = 0, want = 0;
    std::memcpy(&got, &values[i], 4);
    std::memcpy(&want, expected.data() + 4 * i, 4);
    if (got != want && ++mismatches <= 5)
      ADD_FAILURE() << std::hex << i << ": " << got << " vs " << want;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ChatterboxTables, LoadsAndChecksTheMultilingualSet) {
  foundation::TemporaryDirectory dir;
  const auto tablesPath = dir.path() / "tables.safetensors";
  const auto voicePath = dir.path() / "voice-default.safetensors";
  chatterboxtest::writeFile(tablesPath, chatterboxtest::multilingualTables());
  chatterboxtest::writeFile(voicePath, chatterboxtest::multilingualVoice(34, 500));
  const auto tables = ChatterboxTables::load(tablesPath);
  const auto voice = ChatterboxTables::Voice::load(voicePath);
  EXPECT_EQ(tables.speechEmb.rows, 8194);
  // Rows are 1024 wide, so row 3 starts at flat index 3 × 1024 = 3072.
  EXPECT_EQ(tables.speechEmb.row(3)[0], chatterboxtest::pattern(3 * 1024 + 1)[3 * 1024]);
  EXPECT_EQ(voice.condEmb.rows, 34);
  EXPECT_EQ(voice.promptFeat.rows, 1000);
  EXPECT_EQ(voice.promptTokens.size(), 500u);
  EXPECT_EQ(voice.embedding.size(), 192u);
  EXPECT_NO_THROW(ChatterboxTables::validate(tables, voice));

  // Rows and values shrink together, so the table agrees with itself and only its row count is
  // refused.
  auto shortText = tables;
  shortText.textEmb.rows = 2453;
  shortText.textEmb.values.resize(2453 * 1024);
  EXPECT_EQ(failure([&] { ChatterboxTables::validate(shortText, voice); }),
            kPrefix + "tables dimensions mismatch");
  auto narrow = tables;
  narrow.textPos.cols = 512;
  EXPECT_EQ(failure([&] { ChatterboxTables::validate(narrow, voice); }),
            kPrefix + "tables dimensions mismatch");

  // Sets the three sizes on a copy of the valid voice. The values of promptFeat stay as they were,
  // since the frame check goes by rows.
  const auto voiceFailure = [&](std::int64_t promptTokens, std::int64_t featRows,
                                std::size_t embedding) {
    auto v = voice;
    v.promptTokens.assign(static_cast<std::size_t>(promptTokens), 1);
    v.promptFeat.rows = featRows;
    v.embedding.assign(embedding, 0.0f);
    return failure([&] { ChatterboxTables::validate(tables, v); });
  };
  // 500 tokens passed above; 501 fail although 1002 is the right two mel rows per token. Then 21
  // rows fail for 10 tokens, and 191 values for an embedding of 192. An empty prompt is valid.
  EXPECT_EQ(voiceFailure(501, 1002, 192), kPrefix + "voice dimensions mismatch");
  EXPECT_EQ(voiceFailure(10, 21, 192), kPrefix + "voice dimensions mismatch");
  EXPECT_EQ(voiceFailure(10, 20, 191), kPrefix + "voice dimensions mismatch");
  EXPECT_EQ(voiceFailure(0, 0, 192), "no error");

  // The file named in messages is the path's last component.
  chatterboxtest::writeFile(tablesPath, "abc");
  EXPECT_EQ(failure([&] { ChatterboxTables::load(tablesPath); }),
            kPrefix + "tables.safetensors: truncated header");
  // A conditioning row of width 4 does not stop the load, which fails only on the next tensor;
  // widths are left to validate().
  chatterboxtest::writeFile(voicePath,
                            safetensors({Tensor::f32("t3_cond_emb", {1, 4}, {1, 2, 3, 4})}));
  EXPECT_EQ(failure([&] { ChatterboxTables::Voice::load(voicePath); }),
            kPrefix + "missing tensor 'prompt_feat'");
}

TEST(ChatterboxTables, ChecksTheNanoSet) {
  // The tables carry dimensions but no values, which suffices because validate() looks only at the
  // sizes.
  ChatterboxTables::Nano nano;
  nano.textEmb = {50276, 768, {}};
  nano.speechEmb = {6563, 768, {}};
  ChatterboxTables::Voice voice;
  voice.condEmb = {3, 768, {}};
  voice.promptFeat = {4, 80, {}};
  voice.promptTokens = {1, 2};
  voice.embedding.assign(192, 0.0f);
  EXPECT_NO_THROW(ChatterboxTables::Nano::validate(nano, voice));
  auto small = nano;
  small.speechEmb.rows = 6562;
  EXPECT_EQ(failure([&] { ChatterboxTables::Nano::validate(small, voice); }),
            kPrefix + "tables dimensions mismatch");
  // The tables are still valid here, so the error names the voice: its width must be the 768 of
  // the Nano tables, not the 1024 of the multilingual ones.
  voice.condEmb.cols = 1024;
  EXPECT_EQ(failure([&] { ChatterboxTables::Nano::validate(nano, voice); }),
            kPrefix + "voice dimensions mismatch");
}

}  // namespace chatterbox_tables_test
}  // namespace drovan
