/*
 * Checks that JsonReader enforces its size and depth limits, keeps member order and refuses
 * unsuitable files. Text cases go through both read and readOrdered, which must fail with the same
 * detail. Ordered results are compared with what nlohmann::ordered_json builds from the same text.
 * File cases use a temporary folder with an oversized file, a pipe and a valid document.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"
#include "foundation/JsonValue.h"
#include "foundation/TemporaryDirectory.h"

namespace {

using foundation::JsonError;
using foundation::JsonReader;

// An empty close string leaves the containers unclosed, which makes input that is both too deep
// and incomplete.
std::string nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// The failure detail of `text`, the same from both readers (the ordered one builds its
// documents its own way).
std::string failureOf(const JsonReader& reader, const std::string& text) {
  // A detail stays empty when its reader accepts the text, so an empty result means success.
  std::string details[2];
  for (int ordered = 0; ordered < 2; ++ordered) {
    try {
      if (ordered) {
        reader.readOrdered(text);
      } else {
        reader.read(text);
      }
    } catch (const JsonError& e) {
      EXPECT_EQ(e.kind(), JsonError::Code::dataCorrupted);
      details[ordered] = e.detail();
    }
  }
  EXPECT_EQ(details[0], details[1]);
  return details[0];
}

TEST(JsonReaderTest, NestingAndSizeLimits) {
  // Small limits keep the boundary cases short.
  const JsonReader reader(JsonReader::Options{.maxBytes = 4096, .maxDepth = 8});
  struct Case {
    std::string name;
    std::string text;
    std::string failure;  // empty when the text is accepted
  };
  // Each limit is inclusive. Eight levels pass and nine fail; 4094 letters plus two quotes make
  // exactly 4096 bytes and pass, while one more letter gives 4097. The unclosed case must report
  // its depth rather than its syntax, so the limit has to apply during parsing.
  const Case cases[] = {
      {"arrays at the limit", nested(8, "[", "]"), ""},
      {"arrays one level too deep", nested(9, "[", "]"), "nested deeper than 8"},
      {"objects at the limit", nested(8, R"({"a":)", "}"), ""},
      {"objects one level too deep", nested(9, R"({"a":)", "}"), "nested deeper than 8"},
      {"mixed, unclosed", nested(600, R"([{"a":)", ""), "nested deeper than 8"},
      {"text at the size limit", "\"" + std::string(4094, 'x') + "\"", ""},
      {"text one byte too long", "\"" + std::string(4095, 'x') + "\"", "4097 bytes long"},
      {"malformed", "[1,", "not valid JSON"},
      {"invalid UTF-8 in a string", "[\"\xC3\x28\"]", "not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = failureOf(reader, c.text);
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
    } else {
      // A substring is enough, so the rest of the message may change.
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    }
  }
}

TEST(JsonReaderTest, DefaultsRefuseAHostileDepthWithoutExhaustingTheStack) {
  // Six hundred kilobytes of `[` overflowed the stack of a recursive reader.
  const std::string hostile(600 * 1024, '[');
  EXPECT_NE(failureOf(JsonReader(), hostile).find("nested deeper than 128"), std::string::npos);
  EXPECT_THROW(foundation::parseJson(hostile), JsonError);
  // 128 opening brackets, the digit and 128 closing brackets give 257 characters, so the default
  // depth limit is inclusive too.
  EXPECT_EQ(JsonReader().readOrdered(nested(128, "[", "]")).dump().size(), 257u);
}

// Ordered documents keep the members in document order; a repeated key keeps its first place
// and takes its last value, in small objects and in objects large enough to be indexed.
TEST(JsonReaderTest, OrderedDocumentsMatchTheLibrarysOwnBuilder) {
  std::string large = "{";
  for (int i = 0; i < 500; ++i) {
    // 7919 and 500 share no factor, so the 500 keys are distinct but come in scattered order: i =
    // 1 gives k419.
    large += (i ? ",\"k" : "\"k") + std::to_string(i * 7919 % 500) + "\":" + std::to_string(i);
    // Every 50th step repeats k3, once more inside a nested object. Its first place is second,
    // right after k0; it becomes the plain number 37 at i = 37 and ends as the array written at i
    // = 450.
    if (i % 50 == 0) large += ",\"k3\":[" + std::to_string(i) + ",{\"k3\":1,\"k3\":2}]";
  }
  large += "}";
  const std::string texts[] = {
      R"({"b":1,"a":2,"b":3})",
      R"([{"z":{"y":[1,2,{"x":null}]},"a":true},"s",1.5,-2,18446744073709551615])",
      R"({"a":{"b":1},"a":[1]})",
      "[]",
      "{}",
      "7",
      large,
  };
  for (const auto& text : texts) {
    // Comparing the dumped text makes a difference in member order visible.
    EXPECT_EQ(JsonReader().readOrdered(text).dump(), nlohmann::ordered_json::parse(text).dump())
        << text.substr(0, 80);
  }
}

TEST(JsonReaderTest, FilesAreCheckedBeforeTheyAreRead) {
  foundation::TemporaryDirectory folder;
  const auto large = folder.path() / "large.json";
  std::ofstream{large}.close();
  // Extending the empty file takes it past the 4096-byte limit without writing any content.
  std::filesystem::resize_file(large, 5000);
  const auto fifo = folder.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto good = folder.path() / "good.json";
  std::ofstream(good) << R"({"a":[1,2]})";

  const JsonReader reader(JsonReader::Options{.maxBytes = 4096, .maxDepth = 8});
  // Proves that the same reader accepts a regular file within the limits, so the failures below
  // come from the files themselves.
  EXPECT_EQ(reader.readFile(good)["a"][1], 2);
  for (const auto& file : {large, fifo}) {
    SCOPED_TRACE(file.filename().string());
    // A pipe without a writer would block a plain read forever.
    EXPECT_THROW(reader.readFile(file), JsonError);
  }
}

}  // namespace
