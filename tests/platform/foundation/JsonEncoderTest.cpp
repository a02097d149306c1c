/*
 * Compares the exact text JsonEncoder produces with expected strings, for compact, pretty and
 * sorted output and for numbers. The encoder is configured through public flags, with the default
 * being compact text in insertion order with slashes escaped. Values that JSON cannot express end
 * in a JsonError.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/JsonEncoder.h"

namespace {

using foundation::Json;
using foundation::JsonEncoder;

// The word text mixes a slash, quotes, control characters and a two-byte UTF-8 character, which
// are escaped differently or, for the last, left as they are.
Json transcript() {
  Json word;
  word["text"] = "a/b \"q\"\n\t\x01 \xC3\xA9";
  word["start"] = 120;
  word["end"] = 480;
  word["space"] = true;
  Json doc;
  doc["language"] = "en";
  doc["durationMs"] = 1500;
  doc["words"] = Json::array({word});
  doc["speech"] = Json::array({Json::array({0, 1500})});
  return doc;
}

TEST(JsonEncoderTest, CompactKeepsKeyOrderAndEscapesLikeThePlatform) {
  EXPECT_EQ(JsonEncoder{}.encode(transcript()),
            "{\"language\":\"en\",\"durationMs\":1500,\"words\":[{\"text\":\"a\\/b \\\"q\\\"\\n\\t"
            "\\u0001 \xC3\xA9\",\"start\":120,\"end\":480,\"space\":true}],\"speech\":[[0,1500]]}");
  JsonEncoder plainSlashes;
  plainSlashes.withoutEscapingSlashes = true;
  EXPECT_EQ(plainSlashes.encode(Json("a/b")), "\"a/b\"");
  // Invalid UTF-8 never makes invalid JSON.
  EXPECT_EQ(JsonEncoder{}.encode(Json(std::string("x\xff"
                                                  "y"))),
            "\"x\xEF\xBF\xBDy\"");
}

TEST(JsonEncoderTest, PrettyAndSorted) {
  Json doc;
  doc["b10"] = Json::array({1, 2});
  doc["B2"] = Json::object();
  doc["a"] = Json::array();
  JsonEncoder pretty;
  // Pretty output puts a space on both sides of the colon, and empty containers stay on one line.
  pretty.prettyPrinted = true;
  EXPECT_EQ(pretty.encode(doc),
            "{\n  \"b10\" : [\n    1,\n    2\n  ],\n  \"B2\" : {},\n  \"a\" : []\n}");
  JsonEncoder sorted;
  // Sorting ignores case and compares digits as numbers: "a" precedes "B2", and "B2" precedes
  // "b10" because 2 is less than 10.
  sorted.sortedKeys = true;
  EXPECT_EQ(sorted.encode(doc), "{\"a\":[],\"B2\":{},\"b10\":[1,2]}");
}

TEST(JsonEncoderTest, NumbersAndNonFiniteValues) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{1.0, "1"},
               {0.1, "0.1"},
               {-2.5, "-2.5"},
               {1e-5, "1e-05"},
               {1e16, "1e+16"},
               {48000.0, "48000"},
               {JsonEncoder::floatValue(0.1f), "0.1"},
               {JsonEncoder::floatValue(37.5f), "37.5"}};
  for (const auto& c : cases) EXPECT_EQ(JsonEncoder{}.encode(Json(c.value)), c.text);
  // A plain cast exposes the rounding error of the float; floatValue in the table above yields a
  // double that prints as 0.1.
  EXPECT_EQ(JsonEncoder{}.encode(Json(static_cast<double>(0.1f))), "0.10000000149011612");
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    try {
      // The bad number sits inside an array, so the check has to reach nested values.
      JsonEncoder{}.encode(Json::array({1, bad}));
      FAIL();
    } catch (const foundation::JsonError& e) {
      EXPECT_EQ(e.kind(), foundation::JsonError::Code::invalidValue);
    }
  }
}

}  // namespace
