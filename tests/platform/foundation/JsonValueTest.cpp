/*
 * Decodes JSON text into typed records through JsonValue and checks both the results and the way
 * failures are reported. Manifest and Part supply static decode functions, which the typed decode
 * calls use, down to the elements of an array. A failure carries a kind and a coding path that
 * leads to the offending member. Further tests cover number conversion per type, the value
 * semantics of JsonBox and the range rules of integralNumber.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/JsonBox.h"
#include "foundation/JsonValue.h"

namespace {

using foundation::JsonError;
using foundation::JsonValue;

struct Part {
  std::string key;
  std::int64_t size;
  std::string sha256;
  static Part decode(const JsonValue& v) {
    // Braced initialisers are evaluated from left to right, so the members are decoded in this
    // order and must match the order of the fields.
    return {v.decode<std::string>("key"), v.decode<std::int64_t>("size"),
            v.decode<std::string>("sha256")};
  }
};

struct Manifest {
  std::string variant;
  std::uint64_t totalBytes;
  std::vector<Part> parts;
  // Optional: a missing or null value gives nullopt, but a value of the wrong type still fails.
  std::optional<float> gpu;
  static Manifest decode(const JsonValue& v) {
    return {v.decode<std::string>("variant"), v.decode<std::uint64_t>("totalBytes"),
            v.decode<std::vector<Part>>("parts"), v.decodeIfPresent<float>("gpu")};
  }
};

// Returns the kind of the error that decoding text as a Manifest raises, and stores its path when
// the caller asks for it. The path is left untouched if decoding succeeds.
JsonError::Code failureOf(const std::string& text, std::string* path = nullptr) {
  try {
    foundation::decodeJson<Manifest>(text);
  } catch (const JsonError& e) {
    if (path) *path = e.codingPath();
    return e.kind();
  }
  // This records a failure without leaving the function, so a value must still be returned;
  // invalidValue is not expected by any case in the table.
  ADD_FAILURE() << "decoded: " << text;
  return JsonError::Code::invalidValue;
}

TEST(JsonValueTest, DecodesTypedRecordsAndIgnoresUnknownKeys) {
  // Integers may be written as 1e3 or 2.0, since what counts is the value and not the notation.
  // The unknown member "extra" is ignored.
  auto m = foundation::decodeJson<Manifest>(
      R"({"variant":"v1","totalBytes":1e3,"extra":[1],"gpu":null,
          "parts":[{"key":"p0","size":10,"sha256":"ab"},{"key":"p1","size":2.0,"sha256":"cd"}]})");
  EXPECT_EQ(m.variant, "v1");
  EXPECT_EQ(m.totalBytes, 1000u);
  ASSERT_EQ(m.parts.size(), 2u);
  EXPECT_EQ(m.parts[1].size, 2);
  EXPECT_FALSE(m.gpu.has_value());
}

TEST(JsonValueTest, StrictFailuresNameTheirCase) {
  // A valid parts array shared by the cases that test another member, so that member is the sole
  // fault.
  const std::string parts = R"("parts":[{"key":"p0","size":10,"sha256":"ab"}])";
  std::string path;
  struct Case {
    std::string text;
    JsonError::Code code;
    // Members are joined by dots and array elements are given by index, as in parts[0].size. The
    // path is empty when the root has the wrong type or the text does not parse.
    std::string path;
  } cases[] = {
      {"{\"variant\":\"v\"," + parts + "}", JsonError::Code::keyNotFound, "totalBytes"},
      {"{\"variant\":\"v\",\"totalBytes\":\"12\"," + parts + "}", JsonError::Code::typeMismatch,
       "totalBytes"},
      {"{\"variant\":\"v\",\"totalBytes\":1.5," + parts + "}", JsonError::Code::dataCorrupted,
       "totalBytes"},
      {"{\"variant\":\"v\",\"totalBytes\":-1," + parts + "}", JsonError::Code::dataCorrupted,
       "totalBytes"},
      {"{\"variant\":null,\"totalBytes\":1," + parts + "}", JsonError::Code::valueNotFound,
       "variant"},
      {"{\"variant\":7,\"totalBytes\":1," + parts + "}", JsonError::Code::typeMismatch, "variant"},
      {R"({"variant":"v","totalBytes":1,"parts":[{"key":"p0","size":"10","sha256":"ab"}]})",
       JsonError::Code::typeMismatch, "parts[0].size"},
      {R"({"variant":"v","totalBytes":1,"parts":{}})", JsonError::Code::typeMismatch, "parts"},
      {"{\"variant\":\"v\",\"totalBytes\":1,\"gpu\":\"high\"," + parts + "}",
       JsonError::Code::typeMismatch, "gpu"},
      {"[1,2]", JsonError::Code::typeMismatch, ""},
      {"{\"variant\":", JsonError::Code::dataCorrupted, ""},
      {"{\"variant\":\"\xff\"}", JsonError::Code::dataCorrupted, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf(c.text, &path), c.code) << c.text;
    EXPECT_EQ(path, c.path) << c.text;
  }
}

TEST(JsonValueTest, NumberRulesPerType) {
  auto doc = foundation::parseJson(
      R"({"i":3000000000,"neg":-5,"f":0.5,"b":true,"big":18446744073709551615})");
  JsonValue root(doc);
  // 3000000000 is above the int32 maximum of 2147483647, so the conversion throws instead of
  // wrapping; int64 below takes it.
  EXPECT_THROW(root.decode<std::int32_t>("i"), JsonError);
  EXPECT_EQ(root.decode<std::int64_t>("i"), 3000000000);
  EXPECT_THROW(root.decode<std::uint32_t>("neg"), JsonError);
  EXPECT_EQ(root.decode<int>("neg"), -5);
  EXPECT_DOUBLE_EQ(root.decode<double>("neg"), -5.0);
  EXPECT_FLOAT_EQ(root.decode<float>("f"), 0.5f);
  // Numbers and booleans do not convert into each other, in either direction.
  EXPECT_THROW(root.decode<bool>("neg"), JsonError);
  EXPECT_THROW(root.decode<int>("b"), JsonError);
  EXPECT_TRUE(root.decode<bool>("b"));
  // The largest unsigned 64-bit value survives exactly, which a detour through double would not
  // allow.
  EXPECT_EQ(root.decode<std::uint64_t>("big"), 18446744073709551615ull);
  EXPECT_THROW(root.decode<std::int64_t>("big"), JsonError);
  try {
    root.decode<std::string>("missing");
    FAIL();
  } catch (const JsonError& e) {
    // The escaped bytes are the typographic apostrophe in UTF-8; the description is general, while
    // the detail names the missing key.
    EXPECT_EQ(e.description(), "The data couldn\xE2\x80\x99t be read because it is missing.");
    EXPECT_NE(e.detail().find("\"missing\""), std::string::npos);
  }
  // Members come in document order.
  auto ordered = foundation::parseJson(R"({"z":1,"a":2,"m":3})");
  std::string keys;
  for (const auto& [key, value] : JsonValue(ordered).members()) keys += key;
  EXPECT_EQ(keys, "zam");
}

TEST(JsonBoxTest, CopiesAreDeepAndCompareByValue) {
  foundation::JsonBox a(nlohmann::ordered_json{{"k", 1}});
  foundation::JsonBox b = a;
  // Changing the copy must leave the source at 1, which would fail if both boxes shared one
  // document.
  b.get()["k"] = 2;
  EXPECT_EQ(a->at("k"), 1);
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_TRUE(a == b);
  foundation::JsonBox moved = std::move(b);
  EXPECT_TRUE(moved == a);
  b = moved;  // a moved-from box takes a new value
  EXPECT_TRUE(b == a);
  // A default box holds JSON null, so get can be called on it.
  EXPECT_TRUE(foundation::JsonBox().get().is_null());
}

TEST(JsonIntegralNumber, TakesIntegralValuesThatFit64Bits) {
  struct Case {
    const char* text;
    // Empty when the value is not a number, has a fraction or lies outside the signed 64-bit
    // range. The range is lopsided: -2^63 fits, but 2^63 does not, whether written as an integer
    // or as a float.
    std::optional<std::int64_t> expected;
  } const cases[] = {
      {"1", 1},
      {"-7", -7},
      {"1.0", 1},
      {"1e3", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},      // one past the largest, as an unsigned
      {"9.223372036854775808e18", std::nullopt},  // 2^63 as a float
      {"-9.223372036854775808e18", INT64_MIN},
      {"1.5", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foundation::integralNumber(foundation::parseJson(c.text)), c.expected) << c.text;
  }
}

}  // namespace
