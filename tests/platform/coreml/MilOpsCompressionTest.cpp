// Compressed constants against their dense equivalents, from the examples and formulas of
// the operations' reference docstrings; each case runs in both text dialects (ios16 forms
// with their inputs as attributes).
#include <gtest/gtest.h>

#include <functional>

#include "ModelTestSupport.h"
#include "coreml/Float16.h"
#include "coreml/MLModelError.h"

using namespace coreml_test;
using mlmodel::DataType;
using mlmodel::MilDialect;
using mlmodel::MilWriter;
using mlmodel::Var;

namespace {

// Rounds a value through half precision, so that an expectation carries the same rounding as a
// constant stored as float16; 0.1 becomes 0.0999755859375.
float half(float v) { return coreml::halfToFloat(coreml::floatToHalf(v)); }

// Inside this namespace the name hides coreml_test::ints, which makes a model input array rather
// than a constant. Cases that want the other helper have to qualify it.
Var ints(MilWriter& w, std::vector<std::int32_t> v, std::vector<std::int64_t> shape, DataType t) {
  return w.constantInts(v, std::move(shape), t);
}

// One small graph and the flat values it must produce. The build function runs once per dialect,
// each time on a fresh writer, so it must not keep state between calls.
struct CompressionCase {
  const char* name;
  const char* opset;
  std::function<Var(MilWriter&)> build;
  std::vector<float> want;
  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs = {};
  // Zero asks for exact equality; a positive value switches the comparison to expectNear.
  float tolerance = 0;
};

std::vector<CompressionCase> cases() {
  // The lambda that uses the mask copies it, since the cases outlive this function's locals.
  const std::vector<std::int32_t> docMask = {1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1,
                                             0, 1, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0};
  return {
      {"ios16 palette, 2-bit indices packed from the low bits",
       "ios16",
       [](MilWriter& w) {
         // Four palette entries need 2 bits per index, read from the low end of a byte. 0x6c is 01
         // 10 11 00, giving indices 0, 3, 2, 1, and the low bits of 0x03 give the fifth, 3. The
         // shape is needed because the last byte is only partly used.
         return w.op("constexpr_lut_to_dense",
                     {{"indices", ints(w, {0x6c, 0x03}, {2}, DataType::uint8)},
                      {"lut", w.constant({10, 20, 30, 40}, {4})},
                      {"shape", ints(w, {5}, {1}, DataType::uint32)}});
       },
       {10, 40, 30, 20, 40}},
      {"ios18 palette per group of rows",
       "ios18",
       [](MilWriter& w) {
         // The first palette dimension is 2 over six rows, so rows 0 to 2 look up {1, 5, 9, 13}
         // and rows 3 to 5 look up {2, 10, 18, 26}. Index 3 is therefore 13 in row 0 but 26 in row
         // 3.
         return w.op(
             "constexpr_lut_to_dense",
             {{"indices", ints(w, {2, 3, 3, 0, 1, 0, 3, 0, 2, 1, 0, 3}, {6, 2}, DataType::uint2)},
              {"lut", w.constant({1, 5, 9, 13, 2, 10, 18, 26}, {2, 1, 4, 1}, DataType::float16)}});
       },
       {9, 13, 13, 1, 5, 1, 26, 2, 18, 10, 2, 26}},
      {"ios18 vector palette along axis 1",
       "ios18",
       [](MilWriter& w) {
         // Each index selects a vector of three, {1, 2, 3} or {4, 5, 6}, laid along axis 1, so the
         // result is {2, 6, 2}. The index pair (1, 0) becomes 4, 1, 5, 2, 6, 3: the two vectors
         // interleave.
         return w.op("constexpr_lut_to_dense",
                     {{"indices", ints(w, {0, 0, 1, 0, 1, 1, 0, 0}, {2, 2, 2}, DataType::uint1)},
                      {"lut", ints(w, {1, 2, 3, 4, 5, 6}, {1, 1, 1, 2, 3}, DataType::int8)},
                      {"vector_axis", MilWriter::i(1)}});
       },
       {1, 1, 2, 2, 3, 3, 4, 1, 5, 2, 6, 3, 4, 4, 5, 5, 6, 6, 1, 1, 2, 2, 3, 3}},
      {"ios18 vector palette along the last axis",
       "ios18",
       [](MilWriter& w) {
         // Same indices and palette as the case before, but the vectors stay together: indices 0,
         // 0, 1 expand to 1, 2, 3, 1, 2, 3, 4, 5, 6 and the result is {2, 2, 6}.
         return w.op("constexpr_lut_to_dense",
                     {{"indices", ints(w, {0, 0, 1, 0, 1, 1, 0, 0}, {2, 2, 2}, DataType::uint1)},
                      {"lut", ints(w, {1, 2, 3, 4, 5, 6}, {1, 1, 1, 2, 3}, DataType::int8)},
                      {"vector_axis", MilWriter::i(-1)}});
       },
       {1, 2, 3, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 4, 5, 6, 1, 2, 3, 1, 2, 3}},
      {"ios16 sparse with a packed bit mask",
       "ios16",
       [](MilWriter& w) {
         // 0x0c has bits 2 and 3 set, counted from the low end, so 7 and 8 land at positions 2 and
         // 3 of five.
         return w.op("constexpr_sparse_to_dense", {{"nonzero_data", w.constant({7, 8}, {2})},
                                                   {"mask", ints(w, {0x0c}, {1}, DataType::uint8)},
                                                   {"shape", ints(w, {5}, {1}, DataType::uint32)}});
       },
       {0, 0, 7, 8, 0}},
      {"ios18 sparse with a uint1 mask",
       "ios18",
       [](MilWriter& w) {
         return w.op("constexpr_sparse_to_dense",
                     {{"nonzero_data", w.constant({1, 2, 3}, {3}, DataType::float16)},
                      {"mask", ints(w, {1, 0, 0, 0, 1, 1}, {2, 3}, DataType::uint1)}});
       },
       {1, 0, 0, 0, 2, 3}},
      {"ios16 affine dequantization per channel",
       "ios16",
       [](MilWriter& w) {
         // The result is (data - zero_point) * scale, with one pair per column because axis is 1.
         // The last element is (25 - 20) * 0.25 = 1.25.
         return w.op("constexpr_affine_dequantize",
                     {{"quantized_data", ints(w, {0, 10, 20, 5, 15, 25}, {2, 3}, DataType::uint8)},
                      {"zero_point", ints(w, {0, 10, 20}, {3}, DataType::uint8)},
                      {"scale", w.constant({1, 0.5f, 0.25f}, {3})},
                      {"axis", ints(w, {1}, {}, DataType::int32)}});
       },
       {0, 0, 0, 5, 2.5f, 1.25f}},
      {"ios16 cast of half values",
       "ios16",
       [](MilWriter& w) {
         return w.op("constexpr_cast",
                     {{"source_val", w.constant({0.5f, -3}, {2}, DataType::float16)},
                      {"output_dtype", MilWriter::s("fp32")}});
       },
       {0.5f, -3}},
      {"ios18 block-wise int4 with offsets",
       "ios18",
       [](MilWriter& w) {
         // Scale {2, 2} over data {2, 4} makes blocks of one row by two columns. In the block with
         // scale 2 and offset -1, the value 1 becomes (1 + 1) * 2 = 4.
         return w.op("constexpr_blockwise_shift_scale",
                     {{"data", ints(w, {-8, -1, 0, 7, 1, 2, 3, 4}, {2, 4}, DataType::int4)},
                      {"scale", w.constant({0.5f, 1, 2, 0.25f}, {2, 2})},
                      {"offset", ints(w, {0, 1, -1, 2}, {2, 2}, DataType::int4)}});
       },
       {-4, -0.5f, -1, 6, 4, 6, 0.25f, 0.5f}},
      {"ios18 block-wise uint4, one block",
       "ios18",
       [](MilWriter& w) {
         // The subtraction must be done in a signed or floating type: the unsigned 0 minus offset
         // 3 has to give -3, hence -1.5.
         return w.op("constexpr_blockwise_shift_scale",
                     {{"data", ints(w, {0, 15, 3, 4}, {4}, DataType::uint4)},
                      {"scale", w.constant({0.5f}, {1})},
                      {"offset", ints(w, {3}, {1}, DataType::uint4)}});
       },
       {-1.5f, 6, 0, 0.5f}},
      {"ios18 block-wise int8 into half precision",
       "ios18",
       [](MilWriter& w) {
         // Both the scale and the product are rounded to half, which is why the expected values
         // nest half() twice. For 127 the product 12.6968994140625 ends up as 12.6953125.
         return w.op("constexpr_blockwise_shift_scale",
                     {{"data", ints(w, {-128, 127, 1, -1}, {2, 2}, DataType::int8)},
                      {"scale", w.constant({0.1f, 1}, {2, 1}, DataType::float16)}});
       },
       {half(half(0.1f) * -128), half(half(0.1f) * 127), 1, -1}},
      {"ios18 block-wise uint8 per element",
       "ios18",
       [](MilWriter& w) {
         // One scale per element, with a fractional offset: (255 - 0.5) * 2 = 509.
         return w.op("constexpr_blockwise_shift_scale",
                     {{"data", ints(w, {0, 128, 255}, {3}, DataType::uint8)},
                      {"scale", w.constant({1, 0.5f, 2}, {3})},
                      {"offset", w.constant({0, 0, 0.5f}, {3})}});
       },
       {0, 64, 509}},
      {"ios18 palette over sparse indices, then dense",
       "ios18",
       [docMask](MilWriter& w) {
         // Two outputs come back, the mask first and the packed values second. Nine mask bits are
         // set and nine indices are given, so the palette is applied to the packed values without
         // changing their positions.
         auto sparse = w.ops(
             "constexpr_lut_to_sparse",
             {{"indices_mask", ints(w, docMask, {4, 6}, DataType::uint1)},
              {"indices_nonzero_data", ints(w, {0, 1, 1, 0, 1, 1, 0, 0, 1}, {9}, DataType::uint1)},
              {"lut", w.constant({2, 3}, {1, 1, 2, 1}, DataType::float16)}},
             2);
         return w.op("constexpr_sparse_to_dense",
                     {{"nonzero_data", sparse[1]}, {"mask", sparse[0]}});
       },
       {2, 3, 0, 0, 0, 0, 3, 2, 0, 0, 0, 3, 0, 3, 2, 0, 2, 0, 0, 0, 0, 3, 0, 0}},
      {"ios18 shift and scale over sparse data",
       "ios18",
       [](MilWriter& w) {
         // Scale and offset belong to columns of the dense layout, so the mask has to be walked to
         // find the column of a packed value. The third value, 3, is the first one in row 1,
         // column 0, giving (3 - 1) * 0.1 = 0.2.
         auto sparse = w.ops(
             "constexpr_sparse_blockwise_shift_scale",
             {{"data_mask",
               ints(w, {1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0}, {4, 4}, DataType::uint1)},
              {"nonzero_data", ints(w, {10, 11, 3, 4, 5, 6, 7, 8, 9}, {9}, DataType::uint8)},
              {"scale", w.constant({0.1f, 0.2f, 0.3f, 0.4f}, {1, 4})},
              {"offset", ints(w, {1, 2, 3, 4}, {1, 4}, DataType::uint8)}},
             2);
         // The result stays packed: nine values, not sixteen. The products of decimal scales are
         // inexact, hence the tolerance.
         return sparse[1];
       },
       {0.9f, 1.8f, 0.2f, 0.4f, 0.6f, 0.9f, 1.2f, 0.7f, 1.4f},
       {},
       1e-6f},
      {"dequantize of a live input",
       "ios17",
       [](MilWriter& w) {
         auto q = w.input("q", DataType::int8, {4});
         // The int8 input is known only at prediction time, so this takes the runtime path and not
         // constant expansion: (127 - 2) * 0.5 = 62.5.
         return w.op("dequantize", {{"input", q},
                                    {"scale", w.constant({0.5f}, {})},
                                    {"zero_point", ints(w, {2}, {}, DataType::int8)}});
       },
       {-1, 0, 1.5f, 62.5f},
       {{"q", coreml_test::ints({4}, {0, 2, 5, 127})}}},
      {"quantize rounds halves to even and clips",
       "ios17",
       [](MilWriter& w) {
         auto x = w.input("x", DataType::float32, {6});
         // Rounding comes before the zero point is added and clipping after it. 0.25 / 0.5 = 0.5
         // rounds to 0 and gives 1, -1.25 / 0.5 = -2.5 rounds to -2 and gives -1, and 100 reaches
         // 201 and clips to 127.
         return w.op("quantize",
                     {{"input", x},
                      {"scale", w.constant({0.5f}, {})},
                      {"zero_point", ints(w, {1}, {}, DataType::int8)},
                      {"output_dtype", MilWriter::s("int8")}},
                     {DataType::int8, std::nullopt});
       },
       {1, 3, -1, 127, -128, 3},
       {{"x", floats({6}, {0.25f, 0.75f, -1.25f, 100, -100, 1})}}},
  };
}

}  // namespace

TEST(MilOpsCompressionTest, MatchesDenseEquivalentsInBothDialects) {
  for (const auto& c : cases()) {
    for (MilDialect dialect : {MilDialect::older, MilDialect::newer}) {
      SCOPED_TRACE(std::string(c.name) + (dialect == MilDialect::older ? " (older)" : " (newer)"));
      MilWriter w(c.opset, dialect);
      w.output("y", c.build(w));
      // Catching here lets the remaining cases run and prints the generated model text beside the
      // error.
      try {
        auto got = out(run(w, c.inputs), "y");
        if (c.tolerance > 0) {
          expectNear(got, c.want, c.tolerance);
        } else {
          EXPECT_EQ(got, c.want);
        }
      } catch (const coreml::MLModelError& e) {
        ADD_FAILURE() << e.description() << "\n" << w.milText();
      }
    }
  }
}

TEST(MilOpsCompressionTest, InconsistentCompressedConstantsFailAtLoad) {
  struct Bad {
    const char* name;
    std::function<Var(MilWriter&)> build;
    const char* expect;
  } bad[] = {
      {"packed indices of the wrong length",
       [](MilWriter& w) {
         // Five 2-bit indices take 10 bits, so two bytes are needed and one is given.
         return w.op("constexpr_lut_to_dense", {{"indices", ints(w, {0x6c}, {1}, DataType::uint8)},
                                                {"lut", w.constant({10, 20, 30, 40}, {4})},
                                                {"shape", ints(w, {5}, {1}, DataType::uint32)}});
       },
       "indices hold 1 bytes"},
      {"mask and data disagree",
       [](MilWriter& w) {
         return w.op("constexpr_sparse_to_dense",
                     {{"nonzero_data", w.constant({1, 2}, {2})},
                      {"mask", ints(w, {1, 0, 0}, {3}, DataType::uint1)}});
       },
       "the mask sets 1 elements, nonzero_data holds 2"},
      {"blocks that do not divide the data",
       [](MilWriter& w) {
         return w.op("constexpr_blockwise_shift_scale",
                     {{"data", ints(w, {1, 2, 3}, {3}, DataType::int8)},
                      {"scale", w.constant({1, 2}, {2})}});
       },
       "is not a multiple"},
      {"palette size not a power of two",
       [](MilWriter& w) {
         // Three entries match no whole number of index bits, although the indices used, 0 and 1,
         // are within the palette.
         return w.op("constexpr_lut_to_dense", {{"indices", ints(w, {0, 1}, {2}, DataType::uint2)},
                                                {"lut", w.constant({1, 2, 3}, {1, 3, 1})}});
       },
       "a palette of 3 entries"},
  };
  for (const auto& b : bad) {
    MilWriter w;
    w.output("y", b.build(w));
    // Stays empty when the model is accepted, so both searches below then fail and report the
    // case.
    std::string msg;
    try {
      run(w, {});
    } catch (const coreml::MLModelError& e) {
      msg = e.description();
    }
    EXPECT_NE(msg.find(b.expect), std::string::npos) << b.name << ": " << msg;
    // The message must also name the model source, so that a user can tell where the bad constant
    // is.
    EXPECT_NE(msg.find("model.mil"), std::string::npos) << b.name << ": " << msg;
  }
}
