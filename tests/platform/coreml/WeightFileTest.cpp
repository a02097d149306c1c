// Every published weight type, written by the test writer in both text dialects, reads back
// as the values it was given; the bytes follow the published packing.
#include <gtest/gtest.h>

#include <cstring>

#include "ModelTestSupport.h"
#include "coreml/WeightBlobFormat.h"
#include "mil/WeightFile.h"

using namespace coreml_test;
using mlmodel::DataType;
using mlmodel::MilDialect;
using mlmodel::MilWriter;

namespace {

struct TypedBlob {
  DataType type;
  const char* milType;
  std::uint32_t code;
  std::vector<float> values;
  // The published encoding of `values`.
  std::vector<std::uint8_t> bytes;
};

// Hand-encoded from the published layout: little-endian words, sub-byte values from the
// least significant bit with 3- and 6-bit values spilling into the next byte.
const std::vector<TypedBlob>& typedBlobs() {
  static const std::vector<TypedBlob> table = {
      {DataType::float16, "fp16", 1, {1.0f, -2.0f}, {0x00, 0x3c, 0x00, 0xc0}},
      {DataType::float32, "fp32", 2, {0.5f}, {0x00, 0x00, 0x00, 0x3f}},
      {DataType::uint8, "uint8", 3, {0, 255, 7}, {0x00, 0xff, 0x07}},
      {DataType::int8, "int8", 4, {-128, 127, -1}, {0x80, 0x7f, 0xff}},
      {DataType::bfloat16, "bf16", 5, {1.0f, -0.5f}, {0x80, 0x3f, 0x00, 0xbf}},
      {DataType::int16, "int16", 6, {-2, 300}, {0xfe, 0xff, 0x2c, 0x01}},
      {DataType::uint16, "uint16", 7, {65535, 1}, {0xff, 0xff, 0x01, 0x00}},
      {DataType::int4, "int4", 8, {-1, 7, -8}, {0x7f, 0x08}},
      {DataType::uint1, "uint1", 9, {1, 0, 1, 1, 0, 0, 0, 0, 1}, {0x0d, 0x01}},
      {DataType::uint2, "uint2", 10, {0, 3, 2, 1, 3}, {0x6c, 0x03}},
      {DataType::uint4, "uint4", 11, {15, 0, 9}, {0x0f, 0x09}},
      {DataType::uint3, "uint3", 12, {5, 3, 7}, {0xdd, 0x01}},
      {DataType::uint6, "uint6", 13, {1, 63, 32}, {0xc1, 0x0f, 0x02}},
      {DataType::int32, "int32", 14, {-5, 70000}, {0xfb, 0xff, 0xff, 0xff, 0x70, 0x11, 0x01, 0x00}},
      {DataType::uint32, "uint32", 15, {65536}, {0x00, 0x00, 0x01, 0x00}},
      {DataType::float8E4M3FN,
       "fp8e4m3fn",
       16,
       {1.0f, -2.0f, 448.0f, 0.001953125f},
       {0x38, 0xc0, 0x7e, 0x01}},
      {DataType::float8E5M2,
       "fp8e5m2",
       17,
       {1.0f, -0.5f, 57344.0f, 0.0000152587890625f},
       {0x3c, 0xb8, 0x7b, 0x01}},
  };
  return table;
}

bool isFloatType(DataType t) {
  return t == DataType::float16 || t == DataType::float32 || t == DataType::bfloat16 ||
         t == DataType::float8E4M3FN || t == DataType::float8E5M2;
}

mlmodel::Var constantOf(MilWriter& w, const TypedBlob& b) {
  std::vector<std::int64_t> shape = {static_cast<std::int64_t>(b.values.size())};
  if (isFloatType(b.type)) return w.blobConstant(b.values, shape, b.type);
  std::vector<std::int32_t> ints(b.values.begin(), b.values.end());
  return w.blobConstantInts(ints, shape, b.type);
}

}  // namespace

TEST(WeightFileTest, WriterPacksEveryTypeAsPublished) {
  for (const auto& b : typedBlobs()) {
    MilWriter w;
    auto c = constantOf(w, b);
    w.output("y", c);
    std::string file = w.weightBytes();
    ASSERT_GE(file.size(), 128 + b.bytes.size()) << b.milType;
    std::uint32_t code;
    std::uint64_t size, offset;
    std::memcpy(&code, &file[68], 4);
    std::memcpy(&size, &file[72], 8);
    std::memcpy(&offset, &file[80], 8);
    EXPECT_EQ(code, b.code) << b.milType;
    EXPECT_EQ(size, b.bytes.size()) << b.milType;
    ASSERT_EQ(offset, 128u) << b.milType;
    EXPECT_EQ(std::string(file, 128, size), std::string(b.bytes.begin(), b.bytes.end()))
        << b.milType;
  }
}

TEST(WeightFileTest, ReaderDecodesPublishedBytes) {
  for (const auto& b : typedBlobs()) {
    std::string file(128 + 64, '\0');
    std::uint32_t one = 1, version = 2, sentinel = 0xDEADBEEF;
    std::uint64_t size = b.bytes.size(), offset = 128;
    std::memcpy(&file[0], &one, 4);
    std::memcpy(&file[4], &version, 4);
    std::memcpy(&file[64], &sentinel, 4);
    std::memcpy(&file[68], &b.code, 4);
    std::memcpy(&file[72], &size, 8);
    std::memcpy(&file[80], &offset, 8);
    // Older writers left the padding and reserved fields uninitialised.
    std::memset(&file[88], 0xa5, 40);
    std::memcpy(&file[128], b.bytes.data(), b.bytes.size());
    auto weights = coreml::mil::WeightFile::fromBytes(file);
    coreml::mil::TypeSpec type;
    ASSERT_TRUE(coreml::mil::parseDType(b.milType, type.dtype)) << b.milType;
    type.dims = {static_cast<std::int64_t>(b.values.size())};
    auto t = weights->read(64, type, "c");
    for (std::size_t k = 0; k < b.values.size(); ++k) {
      EXPECT_EQ(t.at(static_cast<std::int64_t>(k)), b.values[k]) << b.milType << " at " << k;
    }
  }
}

TEST(WeightFileTest, ConformanceFolderRunsAlikeInBothDialects) {
  // One model holding every type in its weight file; each output adds a cast constant to
  // the input so that the values pass through a prediction.
  std::map<MilDialect, std::map<std::string, std::vector<float>>> results;
  for (MilDialect dialect : {MilDialect::older, MilDialect::newer}) {
    MilWriter w(dialect == MilDialect::older ? "ios17" : "ios18", dialect);
    auto x = w.input("x", DataType::float32, {1});
    for (const auto& b : typedBlobs()) {
      auto c = constantOf(w, b);
      auto asFloat = w.op("cast", {{"x", c}, {"dtype", MilWriter::s("fp32")}},
                          {DataType::float32,
                           std::vector<std::int64_t>{static_cast<std::int64_t>(b.values.size())}});
      w.output(std::string("y_") + b.milType, w.op("add", {{"x", asFloat}, {"y", x}}));
    }
    TempDir dir;
    auto folder = dir.path() / "Conformance.mlmodelc";
    w.write(folder);
    auto model = coreml::MLModel::load(folder);
    coreml::MLDictionaryFeatureProvider p({{"x", floats({1}, {0.25f})}});
    auto outputs = model->prediction(p);
    for (const auto& b : typedBlobs()) {
      std::vector<float> want;
      for (float v : b.values) want.push_back(v + 0.25f);
      auto got = out(outputs, std::string("y_") + b.milType);
      EXPECT_EQ(got, want) << b.milType;
      results[dialect][b.milType] = got;
    }
  }
  EXPECT_EQ(results[MilDialect::older], results[MilDialect::newer]);
}
