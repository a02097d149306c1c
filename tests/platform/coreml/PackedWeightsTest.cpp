// Weights held once: compressed constants (fp16, palettized, block-quantized) stay packed and
// the products decode them block by block with the results of the expanded weights, and a
// file weight's pages are given back once the product holds its reordered copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "ModelTestSupport.h"
#include "coreml/CpuThreads.h"
#include "coreml/Float16.h"
#include "mil/CompiledFunction.h"
#include "mil/MilParser.h"
#include "mil/TeamProduct.h"
#include "mil/WeightFile.h"

using namespace coreml_test;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Var;
using Shape = std::vector<std::int64_t>;
using coreml::mil::TeamProductUnit;

namespace {

float half(float v) { return coreml::halfToFloat(coreml::floatToHalf(v)); }

std::int64_t countOf(const Shape& s) {
  std::int64_t n = 1;
  for (auto d : s) n *= d;
  return n;
}

// Deterministic values in [-scale, scale), varied enough that a misplaced block shows.
std::vector<float> wave(std::int64_t n, float scale, float phase = 0.0f) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    v[k] = scale * std::sin(0.37f * static_cast<float>(k) + phase) *
           (0.5f + 0.5f * std::cos(0.011f * static_cast<float>(k)));
  }
  return v;
}

std::vector<std::int32_t> codes(std::int64_t n, int lo, int hi, int salt) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    v[k] = lo + static_cast<int>((k * 7919 + salt * 104729 + k / 13) % (hi - lo + 1));
  }
  return v;
}

// A weight in two forms: as the compressed program writes it, and its expanded values.
struct Weight {
  std::function<Var(MilWriter&)> packed;
  std::vector<float> values;
  Shape shape;
};

Weight halves(const Shape& shape) {
  auto v = wave(countOf(shape), 0.2f);
  for (auto& x : v) x = half(x);
  return {[=](MilWriter& w) { return w.constant(v, shape, DataType::float16); }, v, shape};
}

// 4-bit indices into an fp16 palette per `groupRows` rows.
Weight palette(const Shape& shape, std::int64_t groupRows) {
  const std::int64_t rows = shape[0], rowLength = countOf(shape) / rows;
  auto indices = codes(countOf(shape), 0, 15, 1);
  std::vector<float> lut = wave(rows / groupRows * 16, 0.3f, 1.0f);
  for (auto& x : lut) x = half(x);
  std::vector<float> v(indices.size());
  for (std::size_t k = 0; k < v.size(); ++k) {
    v[k] = lut[(k / rowLength) / groupRows * 16 + indices[k]];
  }
  Shape lutShape(shape.size(), 1);
  lutShape[0] = rows / groupRows;
  lutShape.push_back(16);
  lutShape.push_back(1);
  return {[=](MilWriter& w) {
            return w.op("constexpr_lut_to_dense",
                        {{"indices", w.constantInts(indices, shape, DataType::uint4)},
                         {"lut", w.constant(lut, lutShape, DataType::float16)}},
                        mlmodel::Out{DataType::float16, shape});
          },
          v, shape};
}

// `bits`-bit indices into one flat palette (of fp16 or fp32 values) in the ios16 form: the
// indices packed into uint8 bytes, the shape given.
Weight flatPalette(const Shape& shape, int bits, DataType lutType = DataType::float16) {
  const std::int64_t entries = std::int64_t{1} << bits;
  auto indices = codes(countOf(shape), 0, static_cast<int>(entries) - 1, bits);
  std::vector<float> lut = wave(entries, 0.3f, 1.0f + static_cast<float>(bits));
  if (lutType == DataType::float16) {
    for (auto& x : lut) x = half(x);
  }
  std::vector<float> v(indices.size());
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = lut[indices[k]];
  return {[=](MilWriter& w) {
            return mlmodel::flatPalette(w, indices, w.constant(lut, {entries}, lutType), shape);
          },
          v, shape};
}

// scale · (data − offset) per block of `block` values along axis 1; `type` int4 or int8, the
// result fp16 (rounded) or fp32, the scales stored as `scaleType`.
Weight blockwise(const Shape& shape, std::int64_t block, DataType type, bool withOffset,
                 DataType outType, DataType scaleType = DataType::float32) {
  const std::int64_t rows = shape[0], cols = shape[1];
  const int lo = type == DataType::int4 ? -8 : -128, hi = type == DataType::int4 ? 7 : 127;
  auto data = codes(countOf(shape), lo, hi, 2);
  Shape scaleShape = shape;
  scaleShape[1] = cols / block;
  std::vector<float> scale = wave(countOf(scaleShape), 0.01f, 2.0f);
  for (auto& x : scale) x = half(std::fabs(x) + 0.001f);
  std::vector<float> offset = wave(countOf(scaleShape), 3.0f, 0.5f);
  std::vector<float> v(data.size());
  for (std::int64_t k = 0; k < countOf(shape); ++k) {
    const std::int64_t s = (k / cols) * (cols / block) + (k % cols) / block;
    float x = scale[s] * (static_cast<float>(data[k]) - (withOffset ? offset[s] : 0.0f));
    v[k] = outType == DataType::float16 ? half(x) : x;
  }
  (void)rows;
  return {[=](MilWriter& w) {
            mlmodel::Args args = {{"data", w.constantInts(data, shape, type)},
                                  {"scale", w.constant(scale, scaleShape, scaleType)}};
            if (withOffset) args.push_back({"offset", w.constant(offset, scaleShape)});
            return w.op("constexpr_blockwise_shift_scale", args, mlmodel::Out{outType, shape});
          },
          v, shape};
}

// How an affine weight's zero point is given.
enum class ZeroPoint { none, scalar, perPosition };

// The stored parts of an affine weight: 8-bit values, the scales and the zero points (one, or
// one per position along the axis).
struct AffineParts {
  std::vector<std::int32_t> data, zeros;
  std::vector<float> scales;
};

AffineParts affineParts(const Shape& shape, DataType type, int axis, ZeroPoint zero,
                        bool scalarScale) {
  const bool isSigned = type == DataType::int8;
  const std::int64_t axisSize = shape[axis];
  AffineParts parts;
  parts.data = codes(countOf(shape), isSigned ? -128 : 0, isSigned ? 127 : 255, 4);
  parts.scales = wave(scalarScale ? 1 : axisSize, 0.01f, 0.4f);
  for (auto& x : parts.scales) x = half(std::fabs(x) + 0.002f);
  parts.zeros = zero == ZeroPoint::none ? std::vector<std::int32_t>{0}
                                        : codes(zero == ZeroPoint::perPosition ? axisSize : 1,
                                                isSigned ? -20 : 100, isSigned ? 20 : 150, 5);
  return parts;
}

// scale · (data − zero_point) along `axis` (constexpr_affine_dequantize, the ios16 form):
// `type` int8 or uint8, the scale a vector along the axis unless `scalarScale`, the result's
// type the scale's (`scaleType`: fp16 results are rounded).
Weight affine(const Shape& shape, DataType type, int axis, DataType scaleType, ZeroPoint zero,
              bool scalarScale = false) {
  const AffineParts parts = affineParts(shape, type, axis, zero, scalarScale);
  std::int64_t inner = 1;
  for (std::size_t d = axis + 1; d < shape.size(); ++d) inner *= shape[d];
  std::vector<float> v(parts.data.size());
  for (std::size_t k = 0; k < v.size(); ++k) {
    const std::size_t at =
        static_cast<std::size_t>(static_cast<std::int64_t>(k) / inner % shape[axis]);
    const float s = parts.scales[parts.scales.size() == 1 ? 0 : at];
    const float z = static_cast<float>(parts.zeros[parts.zeros.size() == 1 ? 0 : at]);
    const double x = double(s) * (double(parts.data[k]) - z);
    v[k] = scaleType == DataType::float16 ? half(static_cast<float>(x)) : static_cast<float>(x);
  }
  return {[=](MilWriter& w) {
            auto vector = [](std::size_t n) { return n == 1 ? Shape{} : Shape{std::int64_t(n)}; };
            // Without a zero point of its own the weight says 0.
            return w.op(
                "constexpr_affine_dequantize",
                {{"quantized_data", w.constantInts(parts.data, shape, type)},
                 {"zero_point", w.constantInts(parts.zeros, vector(parts.zeros.size()), type)},
                 {"scale", w.constant(parts.scales, vector(parts.scales.size()), scaleType)},
                 {"axis", MilWriter::i(axis)}},
                mlmodel::Out{scaleType, shape});
          },
          v, shape};
}

struct PackedCase {
  const char* name;
  Weight weight;
  Shape x;
  // Builds the program around the weight (packed or the expanded constant).
  std::function<Var(MilWriter&, Var x, Var weight)> body;
};

Var linearWithTail(MilWriter& w, Var x, Var weight) {
  const std::int64_t n = weight.shape.empty() ? 0 : weight.shape[0];
  auto y = w.op("linear", {{"x", x}, {"weight", weight}, {"bias", w.constant(wave(n, 0.5f), {n})}});
  return w.op("relu", {{"x", y}});
}

}  // namespace

TEST(PackedWeightsTest, CompressedProductsMatchTheExpandedWeights) {
  const PackedCase cases[] = {
      {"fp16 linear, many rows", halves({256, 256}), {2, 12, 256}, linearWithTail},
      {"fp16 linear, a few rows", halves({256, 256}), {3, 256}, linearWithTail},
      {"fp16 through constexpr_cast",
       halves({256, 256}),
       {12, 256},
       [](MilWriter& w, Var x, Var weight) {
         auto cast = w.op("constexpr_cast",
                          {{"source_val", weight}, {"output_dtype", MilWriter::s("fp32")}},
                          mlmodel::Out{DataType::float32, weight.shape});
         return linearWithTail(w, x, weight.type == DataType::float16 ? cast : weight);
       }},
      // Odd rows: 4-bit indices of a block start inside a byte.
      {"palettized linear, odd row length", palette({256, 259}, 16), {12, 259}, linearWithTail},
      {"int4 blockwise linear, fp16 result",
       blockwise({256, 256}, 32, DataType::int4, false, DataType::float16),
       {12, 256},
       linearWithTail},
      {"int8 blockwise linear with offsets",
       blockwise({128, 1024}, 64, DataType::int8, true, DataType::float32),
       {12, 1024},
       linearWithTail},
      {"fp16 pointwise convolution",
       halves({512, 128, 1, 1}),
       {1, 128, 4, 5},
       [](MilWriter& w, Var x, Var weight) {
         auto y = w.op("conv", {{"x", x},
                                {"weight", weight},
                                {"bias", w.constant(wave(512, 0.5f), {512})},
                                {"pad_type", MilWriter::s("valid")}});
         return w.op("relu", {{"x", y}});
       }},
      {"palettized pointwise 1-D convolution",
       palette({256, 256, 1}, 32),
       {2, 256, 9},
       [](MilWriter& w, Var x, Var weight) {
         return w.op("conv", {{"x", x}, {"weight", weight}, {"pad_type", MilWriter::s("valid")}});
       }},
      // One scale per two values: 65 536 fp16 scales, read in the weight file.
      {"int4 blockwise linear with offsets, fp16 scales",
       blockwise({256, 512}, 2, DataType::int4, true, DataType::float32, DataType::float16),
       {5, 512},
       linearWithTail},
      // The ios16 form: index bytes read in place from the weight file (a value split across
      // two bytes with 6 bits).
      {"ios16 palette linear, 8 bits", flatPalette({256, 257}, 8), {3, 257}, linearWithTail},
      {"ios16 palette linear, 6 bits", flatPalette({256, 342}, 6), {12, 342}, linearWithTail},
      {"ios16 palette linear, 4 bits, odd rows",
       flatPalette({256, 259}, 4),
       {12, 259},
       linearWithTail},
      {"ios16 palette pointwise convolution, 2 bits",
       flatPalette({300, 256, 1}, 2),
       {1, 256, 7},
       [](MilWriter& w, Var x, Var weight) {
         return w.op("conv", {{"x", x}, {"weight", weight}, {"pad_type", MilWriter::s("valid")}});
       }},
      // More columns than a decoded panel spans: each result sums its panels' parts.
      {"fp16 linear, deep rows", halves({80, 2500}), {12, 2500}, linearWithTail},
      {"fp16 linear, deep rows, a few rows", halves({80, 2500}), {3, 2500}, linearWithTail},
      {"palettized pointwise convolution, deep channels",
       palette({64, 2100, 1}, 16),
       {1, 2100, 9},
       [](MilWriter& w, Var x, Var weight) {
         return w.op("conv", {{"x", x}, {"weight", weight}, {"pad_type", MilWriter::s("valid")}});
       }},
      // The ios16 affine form: 8-bit values read in place, a scale and zero point per position
      // along the axis, or one for all.
      {"int8 affine linear per row, fp16 result",
       affine({256, 300}, DataType::int8, 0, DataType::float16, ZeroPoint::perPosition),
       {12, 300},
       linearWithTail},
      {"uint8 affine linear per column, one zero point",
       affine({96, 1100}, DataType::uint8, 1, DataType::float32, ZeroPoint::scalar),
       {3, 1100},
       linearWithTail},
      {"uint8 affine pointwise convolution, one scale, a zero point per channel",
       affine({256, 260, 1}, DataType::uint8, 0, DataType::float32, ZeroPoint::perPosition, true),
       {1, 260, 7},
       [](MilWriter& w, Var x, Var weight) {
         return w.op("conv", {{"x", x}, {"weight", weight}, {"pad_type", MilWriter::s("valid")}});
       }},
      // Read by kernels that take values in memory: expanded once at load.
      {"fp16 addend",
       halves({256, 256}),
       {256, 256},
       [](MilWriter& w, Var x, Var weight) {
         return w.op("add", {{"x", x}, {"y", weight}});
       }},
      {"palettized matmul operand",
       palette({256, 256}, 16),
       {4, 9, 256},
       [](MilWriter& w, Var x, Var weight) {
         return w.op("matmul", {{"x", x}, {"y", weight}});
       }},
      {"int8 affine addend, no zero point",
       affine({256, 256}, DataType::int8, 1, DataType::float32, ZeroPoint::none),
       {256, 256},
       [](MilWriter& w, Var x, Var weight) {
         return w.op("add", {{"x", x}, {"y", weight}});
       }},
      {"ios16 palette addend, 1 bit, fp32 palette",
       flatPalette({256, 260}, 1, DataType::float32),
       {256, 260},
       [](MilWriter& w, Var x, Var weight) {
         return w.op("add", {{"x", x}, {"y", weight}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = [&](bool packed) {
      MilWriter w;
      auto x = w.input("x", DataType::float32, c.x);
      Var weight = packed ? c.weight.packed(w) : w.constant(c.weight.values, c.weight.shape);
      w.output("y", c.body(w, x, weight));
      return w;
    };
    auto xs = wave(countOf(c.x), 1.0f, 0.3f);
    // On each unit: the library's product meets shallower panels than the tile kernel, which
    // reads them decoded in its own layout.
    for (auto unit : {TeamProductUnit::library, TeamProductUnit::automatic}) {
      SCOPED_TRACE(unit == TeamProductUnit::library ? "library" : "tile kernel");
      coreml::mil::chooseTeamProductUnit(unit);
      auto want = out(run(program(false), {{"x", floats(c.x, xs)}}), "y");
      auto got = out(run(program(true), {{"x", floats(c.x, xs)}}), "y");
      // The panels add their pieces of 128 or 512 columns in turn where the dense product sums
      // the row at once: over 1 100 terms the two orders round apart by up to 2.2e-5 with the
      // library's AVX2 kernels.
      expectNear(got, want, 4e-5f);
    }
    coreml::mil::chooseTeamProductUnit(TeamProductUnit::automatic);

    // The products read the packed form; everything else the values expanded once.
    MilWriter w = program(true);
    auto parsed = coreml::mil::parseProgram(w.milText());
    auto cf =
        coreml::mil::compileFunction(parsed, parsed.functions.at(0),
                                     coreml::mil::WeightFile::fromBytes(w.weightBytes()), "Test");
    int packedOperands = 0;
    for (const auto& st : cf->steps) {
      for (const auto& [name, o] : st.args) {
        if (o.kind != coreml::mil::Operand::Kind::constant || !o.constant.packed) continue;
        ++packedOperands;
        EXPECT_TRUE(!o.constant.data);
        EXPECT_TRUE(coreml::mil::readsPacked(st, name)) << st.spec->name << " " << name;
      }
    }
    const std::string op = cf->steps.front().spec->name;
    EXPECT_EQ(packedOperands, op == "linear" || op == "conv" ? 1 : 0) << op;
  }
}

namespace {

// The resident bytes of this process's mappings of `file` (every part of each), -1 for none.
std::int64_t residentBytesOf(const fs::path& file) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inFile = false;
  std::int64_t total = -1;
  const std::string name = fs::canonical(file).string();
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      inFile = line.size() >= name.size() &&
               line.compare(line.size() - name.size(), name.size(), name) == 0;
    } else if (inFile && line.rfind("Rss:", 0) == 0) {
      std::int64_t kb = 0;
      std::istringstream(line.substr(4)) >> kb;
      total = std::max<std::int64_t>(total, 0) + kb * 1024;
    }
  }
  return total;
}

}  // namespace

TEST(PackedWeightsTest, FileWeightPagesAreReleasedOncePrepacked) {
  // A checked load also plans the function without rewrites, which reads the file's weights.
  RewritesUnchecked unchecked;
  // A convolution, which reorders its weight for the library's kernels at the load.
  const std::int64_t Cin = 256, Cout = 512, taps = 4, L = 16, outL = L - taps + 1;
  auto weight = wave(Cout * Cin * taps, 0.05f);
  MilWriter w;
  auto x = w.input("x", DataType::float32, {1, Cin, L});
  w.output("y", w.op("conv", {{"x", x},
                              {"weight", w.constant(weight, {Cout, Cin, taps})},
                              {"pad_type", MilWriter::s("valid")}}));
  TempDir dir;
  const fs::path folder = dir.path() / "Conv.mlmodelc";
  w.write(folder);
  auto model = coreml::MLModel::load(folder);

  // The convolution holds its reordered copy: of the 2 MB in the file, at most the two pages
  // at the blob's ends stay resident.
  const std::int64_t resident = residentBytesOf(folder / "weights" / "weight.bin");
  ASSERT_GE(resident, 0) << "weight.bin is not mapped";
  EXPECT_LE(resident, 16 * 1024);

  auto xs = wave(Cin * L, 1.0f, 0.7f);
  coreml::MLDictionaryFeatureProvider provider({{"x", floats({1, Cin, L}, xs)}});
  auto got = out(model->prediction(provider), "y");
  std::vector<float> want(static_cast<std::size_t>(Cout * outL));
  for (std::int64_t o = 0; o < Cout; ++o) {
    for (std::int64_t t = 0; t < outL; ++t) {
      double sum = 0;
      for (std::int64_t c = 0; c < Cin; ++c) {
        for (std::int64_t k = 0; k < taps; ++k) {
          sum += double(xs[c * L + t + k]) * weight[(o * Cin + c) * taps + k];
        }
      }
      want[o * outL + t] = static_cast<float>(sum);
    }
  }
  expectNear(got, want, 1e-4f);

  // Memory that is not a mapped weight file is never given back.
  std::vector<float> heap(1 << 20, 3.0f);
  EXPECT_EQ(coreml::mil::WeightFile::releasePages(heap.data(), heap.size() * sizeof(float)), 0u);
  EXPECT_EQ(heap[heap.size() / 2], 3.0f);
}

// A linear layer whose rows the program declares, more than the dot products take, reads its
// weight as the tile kernel's strips: made at the load, the file's pages given back, one copy
// for the functions of a model loaded apart, and the bits of the product that reads the weight
// in the file.
TEST(PackedWeightsTest, LinearLayersOfDeclaredRowsReadTheirWeightAsSharedStrips) {
  if (!coreml::mil::tileKernelChosen()) GTEST_SKIP() << "the products run on the library here";
  // A checked load also plans the function without rewrites, which reads the file's weights.
  RewritesUnchecked unchecked;
  const std::int64_t N = 1000, K = 1500;  // 6 MB, rows and depth off the kernel's multiples
  const auto weight = wave(N * K, 0.02f);
  const auto bias = wave(N, 0.5f, 0.3f);
  // After the layer, an addition whose constant lies beside the weight in the file and is
  // read in place as the prediction runs: the pages given back stay given back.
  const auto addend = wave(40 * N, 0.25f, 1.1f);
  MilWriter w;
  const Var W = w.constant(weight, {N, K});
  const Var B = w.constant(bias, {N});
  const Var A = w.constant(addend, {1, 40, N});
  auto layer = [&](const Var& weightVar, const Var& biasVar, std::int64_t rows) {
    auto x = w.input("x", DataType::float32, {1, rows, K});
    return w.op("linear", {{"x", x}, {"weight", weightVar}, {"bias", biasVar}});
  };
  w.output("y", w.op("add", {{"x", layer(W, B, 40)}, {"y", A}}));
  w.function("chunk");
  w.output("y", layer(w.sameConstant(W), w.sameConstant(B), 24));
  TempDir dir;
  const fs::path folder = dir.path() / "Linear.mlmodelc";
  w.write(folder);

  // The runtime's own count of the strips alive: the process's memory figures move with what
  // the allocator kept or gave back in earlier tests (a heap grown by them takes 6 MB without
  // a new resident page).
  const std::int64_t bytes = N * K * static_cast<std::int64_t>(sizeof(float));
  using coreml::mil::StripWeights;
  const auto start = static_cast<std::int64_t>(StripWeights::liveBytes());
  auto main = coreml::MLModel::load(folder);
  const auto afterMain = static_cast<std::int64_t>(StripWeights::liveBytes());
  auto config = std::make_shared<coreml::MLModelConfiguration>();
  config->functionName = "chunk";
  auto chunk = coreml::MLModel::load(folder, config);
  const auto afterChunk = static_cast<std::int64_t>(StripWeights::liveBytes());
  EXPECT_GE(afterMain - start, bytes) << "no strips made at the load";
  EXPECT_EQ(afterChunk, afterMain) << "the second function made strips of its own";

  const auto xs = wave(40 * K, 1.0f, 0.7f);
  coreml::MLDictionaryFeatureProvider provider({{"x", floats({1, 40, K}, xs)}});
  const auto got = out(main->prediction(provider), "y");
  // Of the weight's 6 MB in the file (mapped twice), the bias, the addend and the pages at
  // the ends stay (unless PARLUNE_COREML_REWRITES=check runs a plain copy of each function,
  // which reads the weight in the file).
  const std::int64_t resident = residentBytesOf(folder / "weights" / "weight.bin");
  ASSERT_GE(resident, 0) << "weight.bin is not mapped";
  if (!coreml::mil::rewritesChecked()) {
    EXPECT_LE(resident, 256 * 1024);
  }

  // The bits of the same program without rewrites, whose product reads the weight in the file.
  std::shared_ptr<coreml::MLModel> plain;
  {
    coreml::mil::RewritesSetting off(false);
    plain = coreml::MLModel::load(folder);
  }
  const auto want = out(plain->prediction(provider), "y");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);
  for (std::int64_t n : {std::int64_t{0}, N - 1}) {
    double sum = bias[n] + addend[39 * N + n];
    for (std::int64_t k = 0; k < K; ++k) sum += double(xs[39 * K + k]) * weight[n * K + k];
    EXPECT_NEAR(got[39 * N + n], sum, 1e-3) << "output " << n;
  }
  coreml::MLDictionaryFeatureProvider few({{"x", floats({1, 24, K}, wave(24 * K, 1.0f, 0.7f))}});
  const auto rows = out(chunk->prediction(few), "y");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i] + addend[i], got[i]) << "value " << i;
  }
}

// A product reads the unit once: one chosen while predictions run (another thread switching
// between the library and the tile kernel, as the benches do) serves the next product, and
// every output holds the bits of one unit alone, not a mix of the two kernels' sums. The inputs
// change from one prediction to the next, so that a result left from the last one shows too.
TEST(PackedWeightsTest, AUnitChosenWhilePredictingLeavesEveryOutputWritten) {
  if (!coreml::mil::tileKernelChosen()) GTEST_SKIP() << "the products run on the library here";
  const std::int64_t rows = 40;
  struct Case {
    const char* name;
    Weight weight;
    // A 1×1 convolution over `rows` positions of K channels instead of a linear layer over
    // `rows` rows of K values.
    bool conv = false;
  };
  const Case cases[] = {
      {"a linear layer's strips", {nullptr, wave(200 * 320, 0.05f), {200, 320}}},
      {"an int4 weight decoded into strips",
       blockwise({200, 320}, 32, DataType::int4, false, DataType::float32)},
      // Packed (of 2^16 values or more), its panels 128 channels deep on the library, 512 on
      // the tile kernel.
      {"a palettized pointwise convolution", palette({256, 1024, 1}, 16), true},
  };
  constexpr int kInputs = 7, kPredictions = 200;
  const TeamProductUnit units[] = {TeamProductUnit::library, TeamProductUnit::automatic};
  struct AutomaticAfter {
    ~AutomaticAfter() { coreml::mil::chooseTeamProductUnit(TeamProductUnit::automatic); }
  } automaticAfter;
  const auto sameBits = [](const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t N = c.weight.shape[0], K = c.weight.shape[1];
    TempDir dir;
    MilWriter w;
    const Shape in = c.conv ? Shape{1, K, rows} : Shape{1, rows, K};
    auto x = w.input("x", DataType::float32, in);
    Var weight = c.weight.packed ? c.weight.packed(w) : w.constant(c.weight.values, c.weight.shape);
    w.output("y", c.conv ? w.op("conv",
                                {{"x", x}, {"weight", weight}, {"pad_type", MilWriter::s("valid")}})
                         : w.op("linear", {{"x", x}, {"weight", weight}}));
    w.write(dir.path() / "M.mlmodelc");
    auto model = coreml::MLModel::load(dir.path() / "M.mlmodelc");
    auto predict = [&](const std::vector<float>& values) {
      coreml::MLDictionaryFeatureProvider provider({{"x", floats(in, values)}});
      return out(model->prediction(provider), "y");
    };
    // Each input's outputs under each unit alone, near the sums.
    std::vector<std::vector<float>> inputs, alone[2];
    for (int k = 0; k < kInputs; ++k) {
      inputs.push_back(wave(rows * K, 1.0f + static_cast<float>(k), 0.2f * static_cast<float>(k)));
      std::vector<float> sums(static_cast<std::size_t>(rows * N));
      for (std::int64_t m = 0; m < rows; ++m) {
        for (std::int64_t n = 0; n < N; ++n) {
          double sum = 0;
          for (std::int64_t q = 0; q < K; ++q) {
            sum +=
                double(inputs[k][c.conv ? q * rows + m : m * K + q]) * c.weight.values[n * K + q];
          }
          sums[c.conv ? n * rows + m : m * N + n] = static_cast<float>(sum);
        }
      }
      for (int u = 0; u < 2; ++u) {
        coreml::mil::chooseTeamProductUnit(units[u]);
        alone[u].push_back(predict(inputs[k]));
        ASSERT_EQ(alone[u][k].size(), sums.size());
        for (std::size_t v = 0; v < sums.size(); ++v) {
          ASSERT_NEAR(alone[u][k][v], sums[v], 1e-3f * (1.0f + std::fabs(sums[v])))
              << "unit " << u << ", value " << v;
        }
      }
    }
    std::atomic<bool> done{false};
    // Many switches within a product, without holding a core the team needs.
    std::thread chooser([&] {
      for (int k = 0; !done.load(); ++k) {
        coreml::mil::chooseTeamProductUnit(units[k % 2]);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    int wrong = 0;
    for (int p = 0; p < kPredictions; ++p) {
      const int k = p % kInputs;
      // A checked prediction throws where its output differs from the plain run's: a wrong one
      // too, and the chooser is still to be joined.
      std::vector<float> got;
      try {
        got = predict(inputs[k]);
      } catch (const std::exception&) {
        ++wrong;
        continue;
      }
      wrong += sameBits(got, alone[0][k]) || sameBits(got, alone[1][k]) ? 0 : 1;
    }
    done = true;
    chooser.join();
    coreml::mil::chooseTeamProductUnit(TeamProductUnit::automatic);
    EXPECT_EQ(wrong, 0) << "of " << kPredictions << " predictions";
  }
}

namespace {

// The file's bytes.
std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file's status change time, in nanoseconds.
std::int64_t statusChangedOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// Sets the file's mode again until its status change time differs from `than`: a write a few
// milliseconds after another may leave it as it was where the file system's clock is coarse.
void statusChangedApartFrom(const fs::path& file, std::int64_t than) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  while (statusChangedOf(file) == than) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::chmod(file.c_str(), st.st_mode & 07777), 0);
  }
}

// How a weight file is written again while a model of it is loaded.
enum class Rewrite {
  // In place (the same inode, no truncation), its access and modification times put back, as
  // `cp --preserve=timestamps` onto an existing file or `rsync --inplace -t` do.
  inPlaceTimesKept,
  // The same, then its mode set again until its status change time differs from the one
  // before the write.
  inPlaceStatusChanged,
  // Through a shared writable mapping its writer keeps open (a weight publisher,
  // numpy.memmap(…, mode="r+")): writes to pages written before move neither of the file's
  // times until the system writes them back, and on tmpfs never. The writer maps the file and
  // writes it, its mode is set until the status change time differs from the modification
  // time, and the first load comes seconds later, as a published file's would.
  throughSharedMapping,
};

// Writes new bytes over a weight file as `how` says, keeping its mapping open while it lives.
class FileRewriter {
 public:
  FileRewriter(fs::path file, Rewrite how) : file_(std::move(file)), how_(how) {
    if (how_ != Rewrite::throughSharedMapping) return;
    descriptor_ = ::open(file_.c_str(), O_RDWR);
    struct stat st {};
    if (descriptor_ < 0 || ::fstat(descriptor_, &st) != 0) {
      ADD_FAILURE() << "cannot open " << file_;
      return;
    }
    bytes_ = static_cast<std::size_t>(st.st_size);
    void* m = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor_, 0);
    if (m == MAP_FAILED) {
      ADD_FAILURE() << "cannot map " << file_;
      return;
    }
    mapping_ = static_cast<char*>(m);
    write(bytesOf(file_));
    struct stat written {};
    (void)::stat(file_.c_str(), &written);
    statusChangedApartFrom(file_, static_cast<std::int64_t>(written.st_mtim.tv_sec) * 1000000000 +
                                      written.st_mtim.tv_nsec);
    const auto settledAt =
        std::chrono::system_clock::time_point(std::chrono::nanoseconds(statusChangedOf(file_))) +
        std::chrono::milliseconds(2100);
    std::this_thread::sleep_until(settledAt);
  }
  ~FileRewriter() {
    if (mapping_) ::munmap(mapping_, bytes_);
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  FileRewriter(const FileRewriter&) = delete;
  FileRewriter& operator=(const FileRewriter&) = delete;

  void write(const std::string& bytes) {
    if (how_ == Rewrite::throughSharedMapping) {
      ASSERT_NE(mapping_, nullptr);
      ASSERT_EQ(bytes.size(), bytes_);
      std::memcpy(mapping_, bytes.data(), bytes.size());
      return;
    }
    struct stat before {};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), static_cast<std::int64_t>(before.st_size));
    {
      std::fstream outFile(file_, std::ios::binary | std::ios::in | std::ios::out);
      outFile.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      ASSERT_TRUE(outFile.good());
    }
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    if (how_ == Rewrite::inPlaceStatusChanged) {
      statusChangedApartFrom(file_, static_cast<std::int64_t>(before.st_ctim.tv_sec) * 1000000000 +
                                        before.st_ctim.tv_nsec);
    }
  }

 private:
  fs::path file_;
  Rewrite how_;
  int descriptor_ = -1;
  char* mapping_ = nullptr;
  std::size_t bytes_ = 0;
};

// A weight file under `where` written again as `how` says while a model of it is loaded: a
// model loaded from it then computes from what the file holds now (the bits of those values
// alone, on one thread without rewrites), not from the strips the first model made of what it
// held before.
void expectOwnBitsAfterRewrite(const fs::path& where, Rewrite how) {
  RewritesUnchecked unchecked;
  const std::int64_t N = 1000, K = 1500, rows = 40;  // a strip of half its rows, a short part
  const auto weight = wave(N * K, 0.02f);
  const auto bias = wave(N, 0.5f, 0.3f);
  struct Case {
    const char* name;
    std::function<void(std::vector<float>&)> change;
  };
  const Case cases[] = {
      {"every value", [&](std::vector<float>& v) { v = wave(N * K, 0.03f, 0.9f); }},
      {"the last value (last strip, last part of the depth)",
       [&](std::vector<float>& v) { v[N * K - 1] += 0.5f; }},
      {"one value of the first strip's first part",
       [&](std::vector<float>& v) { v[3 * K + 5] = 0.25f - v[3 * K + 5]; }},
  };
  auto write = [&](const std::vector<float>& values, const fs::path& folder) {
    MilWriter w;
    auto x = w.input("x", DataType::float32, {1, rows, K});
    w.output("y", w.op("linear", {{"x", x},
                                  {"weight", w.constant(values, {N, K})},
                                  {"bias", w.constant(bias, {N})}}));
    w.write(folder);
  };
  coreml::MLDictionaryFeatureProvider provider(
      {{"x", floats({1, rows, K}, wave(rows * K, 1.0f, 0.7f))}});
  TempDir dir;
  const fs::path folder = where / "Linear.mlmodelc";
  const fs::path file = folder / "weights" / "weight.bin";
  write(weight, folder);
  const std::string original = bytesOf(file);
  {
    FileRewriter rewriter(file, how);
    int count = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path other = dir.path() / ("Other" + std::to_string(++count) + ".mlmodelc");
      auto changed = weight;
      c.change(changed);
      write(changed, other);
      std::vector<float> before, got;
      {
        rewriter.write(original);
        auto first = coreml::MLModel::load(folder);
        before = out(first->prediction(provider), "y");
        rewriter.write(bytesOf(other / "weights" / "weight.bin"));
        auto second = coreml::MLModel::load(folder);
        got = out(second->prediction(provider), "y");
      }

      std::vector<float> want;
      {
        const int saved = coreml::cpuThreadCount();
        coreml::setCpuThreadCount(1);
        coreml::mil::RewritesSetting off(false);
        want = out(coreml::MLModel::load(other)->prediction(provider), "y");
        coreml::setCpuThreadCount(saved);
      }
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(before.size(), want.size());
      EXPECT_NE(std::memcmp(before.data(), want.data(), want.size() * sizeof(float)), 0)
          << "the change does not show in the outputs";
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0);
    }
  }
  fs::remove_all(folder);
}

// Runs `command` through the shell, its output dropped; whether it succeeded.
bool succeeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// An exFAT file system of `bytes` in an image file, on a loop device, mounted through FUSE for
// as long as it lives. `unavailable` says why not where this machine cannot make or mount one
// (no exfatprogs or exfat-fuse, no loop devices, not root).
class ExfatMount {
 public:
  explicit ExfatMount(std::int64_t bytes) {
    const fs::path image = dir_.path() / "exfat.img";
    std::ofstream(image).close();
    fs::resize_file(image, static_cast<std::uintmax_t>(bytes));
    fs::create_directory(path());
    if (!succeeds("mkfs.exfat '" + image.string() + "'")) {
      unavailable = "mkfs.exfat (exfatprogs) cannot make an image";
      return;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> found(
        ::popen(("losetup --find --show '" + image.string() + "' 2>/dev/null").c_str(), "r"),
        ::pclose);
    char line[256] = {};
    if (found && std::fgets(line, sizeof line, found.get())) loop_ = line;
    found.reset();
    while (!loop_.empty() && std::isspace(static_cast<unsigned char>(loop_.back()))) {
      loop_.pop_back();
    }
    if (loop_.empty()) {
      unavailable = "no loop device can take the image";
      return;
    }
    if (!succeeds("mount.exfat-fuse '" + loop_ + "' '" + path().string() + "'")) {
      unavailable = "mount.exfat-fuse (exfat-fuse) cannot mount it";
      return;
    }
    mounted_ = true;
  }
  ~ExfatMount() {
    if (mounted_) (void)succeeds("umount '" + path().string() + "'");
    if (!loop_.empty()) (void)succeeds("losetup --detach '" + loop_ + "'");
  }
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;

  fs::path path() const { return dir_.path() / "mount"; }
  std::string unavailable;

 private:
  TempDir dir_;
  std::string loop_;
  bool mounted_ = false;
};

}  // namespace

TEST(PackedWeightsTest, LinearLayersShareStripsOnlyOfTheSameValues) {
  if (!coreml::mil::tileKernelChosen()) GTEST_SKIP() << "the products run on the library here";
  // Whatever the file's times say: a later load compares its weight with the strips it would
  // share, and makes its own where a value differs.
  const std::pair<const char*, Rewrite> rewrites[] = {
      {"in place, times put back", Rewrite::inPlaceTimesKept},
      {"in place, times put back, status changed after", Rewrite::inPlaceStatusChanged},
      {"through a shared mapping kept open", Rewrite::throughSharedMapping},
  };
  for (const auto& [name, how] : rewrites) {
    SCOPED_TRACE(name);
    TempDir dir;
    expectOwnBitsAfterRewrite(dir.path(), how);
  }
}

TEST(PackedWeightsTest, LinearLayersShareStripsOnlyOfTheSameValuesOnExfat) {
  if (!coreml::mil::tileKernelChosen()) GTEST_SKIP() << "the products run on the library here";
  // The model (6 MB) on exFAT through FUSE, whose status change time is the modification time:
  // a copy that keeps times puts both back.
  ExfatMount exfat(8 << 20);
  if (!exfat.unavailable.empty()) GTEST_SKIP() << exfat.unavailable;
  expectOwnBitsAfterRewrite(exfat.path(), Rewrite::inPlaceTimesKept);
}

TEST(PackedWeightsTest, PackedWeightsHoldLittleBesidesTheWeightFile) {
  // What a packed weight holds of its own, against its 4 bytes per value expanded: its
  // palette; scales and index bytes, however few, are read in the weight file.
  struct Case {
    const char* name;
    Weight weight;
    std::size_t mostOwned;
  };
  const Case cases[] = {
      {"ios16 palette, index bytes in the file", flatPalette({512, 512}, 4), 16 * 4},
      {"ios16 palette, fewer index bytes than a weight kept packed", flatPalette({256, 256}, 4),
       16 * 4},
      {"ios18 palette per 16 rows", palette({512, 512}, 16), 32 * 16 * 4},
      {"int4 blockwise, 65 536 fp16 scales",
       blockwise({2048, 1024}, 32, DataType::int4, false, DataType::float16, DataType::float16), 0},
      {"int4 blockwise, 2048 fp16 scales",
       blockwise({256, 256}, 32, DataType::int4, false, DataType::float16, DataType::float16), 0},
      {"int8 affine, fp16 scales per row, zero points of 0",
       affine({1024, 1024}, DataType::int8, 0, DataType::float16, ZeroPoint::none), 0},
      {"uint8 affine, a zero point per row",
       affine({1024, 256}, DataType::uint8, 0, DataType::float32, ZeroPoint::perPosition),
       1024 * 4 + 1024 * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MilWriter w;
    auto x = w.input("x", DataType::float32, {1, c.weight.shape[1]});
    w.output("y", w.op("linear", {{"x", x}, {"weight", c.weight.packed(w)}}));
    auto parsed = coreml::mil::parseProgram(w.milText());
    auto cf =
        coreml::mil::compileFunction(parsed, parsed.functions.at(0),
                                     coreml::mil::WeightFile::fromBytes(w.weightBytes()), "Test");
    const coreml::mil::Tensor* weight = nullptr;
    for (const auto& [name, o] : cf->steps.at(0).args) {
      if (name == "weight") weight = &o.constant;
    }
    if (!weight || !weight->packed || weight->data) {
      ADD_FAILURE() << "the weight is not packed";
      continue;
    }
    EXPECT_LE(weight->packed->ownedBytes(), c.mostOwned);
  }
}

namespace {

// What the allocator has handed out and not had back, and what it holds freed, in all its
// arenas (the sanitizers' builds use an allocator of their own, which this does not see).
struct MallocHeld {
  std::size_t inUse = 0, free = 0;
};
MallocHeld mallocHeld() {
  const struct mallinfo2 m = mallinfo2();
  return {m.uordblks + m.hblkhd, m.fordblks};
}

constexpr bool kOwnAllocator =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace

TEST(PackedWeightsTest, EachThreadOfATeamHoldsOneScratchBuffer) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizers' allocator keeps its own accounts";
  // A first convolution and the depthwise one after it (planes of 32 768 values, then their
  // padded phases) and a packed product (panels of 128 × 512): each thread that takes part
  // holds the largest buffer one of them needs, not their sizes added up.
  MilWriter w;
  auto x = w.input("x", DataType::float32, {1, 1, 256, 512});
  auto convolution = [&](Var in, std::int64_t groups, float phase) {
    return w.op("conv", {{"x", in},
                         {"weight", w.constant(wave(8 * 9, 0.4f, phase), {8, 1, 3, 3})},
                         {"strides", MilWriter::ints({2, 2})},
                         {"pad_type", MilWriter::s("custom")},
                         {"pad", MilWriter::ints({1, 1, 1, 1})},
                         {"groups", MilWriter::i(groups)}});
  };
  auto planes = convolution(w.op("relu", {{"x", convolution(x, 1, 0.1f)}}), 8, 0.7f);
  Weight weight =
      blockwise({256, 2048}, 32, DataType::int4, false, DataType::float16, DataType::float16);
  auto rows = w.op("reshape", {{"x", planes}, {"shape", MilWriter::ints({32, 2048})}});
  w.output("y", w.op("linear", {{"x", rows}, {"weight", weight.packed(w)}}));
  TempDir dir;
  w.write(dir.path() / "Scratch.mlmodelc");
  auto model = coreml::MLModel::load(dir.path() / "Scratch.mlmodelc");
  coreml::MLDictionaryFeatureProvider provider(
      {{"x", floats({1, 1, 256, 512}, wave(256 * 512, 1.0f, 0.3f))}});
  const int saved = coreml::cpuThreadCount();
  auto predictOn = [&](int threads) {
    coreml::setCpuThreadCount(threads);
    model->prediction(provider);
    model->prediction(provider);
  };
  // The largest buffer (65 792 values) and a little of libgomp's for each new worker.
  const std::size_t mostPerThread = 65792 * sizeof(float) + 32 * 1024;
  predictOn(1);
  // libgomp keeps the threads of the largest team so far. A team's work runs on a host of the
  // runtime's, not on the caller that made the one-thread predictions: the first team's
  // members are all new to the products.
  int workers = 0;
  for (int threads : {2, 4, 8}) {
    SCOPED_TRACE(threads);
    const std::size_t before = mallocHeld().inUse;
    const int teamsBefore = teamsOpenedSoFar();
    predictOn(threads);
    EXPECT_GT(teamsOpenedSoFar(), teamsBefore) << "the steps never reached a team";
    const std::size_t added = mallocHeld().inUse - before;
    EXPECT_LE(added, static_cast<std::size_t>(threads - workers) * mostPerThread);
    workers = threads;
  }
  coreml::setCpuThreadCount(saved);
}

TEST(PackedWeightsTest, ThePredictionThatPlansGivesBackWhatItFreed) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizers' allocator keeps its own accounts";
  // The first prediction with given shapes takes its values one by one and frees them as it
  // goes (8 MB, then 4, 2 and 1 MB); the next takes its planned block. Freed into the heap,
  // the first one's values would stay with the allocator beside that block.
  const RewritesUnchecked oneRun;  // the comparison run would take values of its own
  MilWriter w;
  auto x = w.input("x", DataType::float32, {2048, 1024});
  auto half = [&](Var v, std::int64_t rows) {
    return w.op("slice_by_size", {{"x", w.op("mul", {{"x", v}, {"y", MilWriter::f(0.5)}})},
                                  {"begin", MilWriter::ints({0, 0})},
                                  {"size", MilWriter::ints({rows, 1024})}});
  };
  auto v = half(half(half(half(x, 1024), 512), 256), 128);
  w.output("y", w.op("reduce_sum", {{"x", v}, {"keep_dims", MilWriter::b(false)}},
                     mlmodel::Out{DataType::float32, Shape{}}));
  TempDir dir;
  w.write(dir.path() / "Halves.mlmodelc");
  auto model = coreml::MLModel::load(dir.path() / "Halves.mlmodelc");
  coreml::MLDictionaryFeatureProvider provider(
      {{"x", floats({2048, 1024}, wave(2048 * 1024, 1.0f))}});
  const MallocHeld before = mallocHeld();
  for (int k = 0; k < 3; ++k) model->prediction(provider);
  const MallocHeld after = mallocHeld();
  // Of the 15 MB of values, nothing stays with the allocator; what it holds freed grows by
  // what the first prediction's bookkeeping took (under a megabyte here, 13 MB when the values
  // came from the heap).
  EXPECT_LE(after.inUse, before.inUse + 256 * 1024);
  EXPECT_LE(after.free, before.free + 2 * 1024 * 1024);
}

TEST(PackedWeightsTest, ConstexprTooLargeToFoldRunsPackedInEachPrediction) {
  // More elements than planning folds: the palette is applied by each prediction, and its
  // packed result is what the product reads.
  const std::int64_t N = 4097, K = 4096;
  auto indices = codes(N * K, 0, 15, 3);
  std::vector<float> lut = wave(16, 0.01f, 0.2f);
  for (auto& v : lut) v = half(v);
  MilWriter w;
  auto x = w.input("x", DataType::float32, {1, K});
  auto weight = w.op("constexpr_lut_to_dense",
                     {{"indices", w.constantInts(indices, {N, K}, DataType::uint4)},
                      {"lut", w.constant(lut, {1, 1, 16, 1}, DataType::float16)}},
                     mlmodel::Out{DataType::float16, Shape{N, K}});
  w.output("y", w.op("linear", {{"x", x}, {"weight", weight}}));

  auto parsed = coreml::mil::parseProgram(w.milText());
  auto cf = coreml::mil::compileFunction(
      parsed, parsed.functions.at(0), coreml::mil::WeightFile::fromBytes(w.weightBytes()), "Test");
  ASSERT_FALSE(cf->steps.empty());
  EXPECT_STREQ(cf->steps[0].spec->name, "constexpr_lut_to_dense");

  auto xs = wave(K, 1.0f, 0.9f);
  auto got = out(run(w, {{"x", floats({1, K}, xs)}}), "y");
  std::vector<float> want(static_cast<std::size_t>(N));
  for (std::int64_t n = 0; n < N; ++n) {
    double sum = 0;
    for (std::int64_t k = 0; k < K; ++k) sum += double(xs[k]) * lut[indices[n * K + k]];
    want[n] = static_cast<float>(sum);
  }
  expectNear(got, want, 1e-4f);
}

namespace {

// numpy's results for `cases` (mil_nn_reference.py), one list of outputs per case.
nlohmann::json numpyResults(const nlohmann::json& cases) {
  TempDir dir;
  const auto in = dir.path() / "cases.json", out = dir.path() / "results.json";
  std::ofstream(in) << cases.dump();
  const std::string command = "/usr/bin/python3 '" DROVAN_SOURCE_DIR
                              "/tests/platform/coreml/mil_nn_reference.py' '" +
                              in.string() + "' '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "the numpy reference failed: " << command;
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(std::ifstream(out));
}

}  // namespace

TEST(PackedWeightsTest, AffineDequantizedProductsMatchNumpy) {
  // The weight stays packed (checked below) and the product reads it panel by panel: numpy
  // dequantizes the stored integers and multiplies in float64.
  struct Case {
    const char* name;
    DataType type;
    Shape weight;
    int axis;
    DataType scaleType;
    ZeroPoint zero;
    bool scalarScale;
    Shape x;
    bool conv;
  };
  const Case cases[] = {
      {"int8 per row, fp16, deeper than a panel",
       DataType::int8,
       {96, 1536},
       0,
       DataType::float16,
       ZeroPoint::perPosition,
       false,
       {2, 9, 1536},
       false},
      {"uint8 per column, fp32, a few rows",
       DataType::uint8,
       {80, 1100},
       1,
       DataType::float32,
       ZeroPoint::scalar,
       false,
       {3, 1100},
       false},
      {"int8 one scale, a zero point per channel, pointwise convolution",
       DataType::int8,
       {300, 256, 1},
       0,
       DataType::float16,
       ZeroPoint::perPosition,
       true,
       {2, 256, 5},
       true},
  };
  nlohmann::json request = nlohmann::json::array();
  std::vector<std::vector<float>> got;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Weight weight = affine(c.weight, c.type, c.axis, c.scaleType, c.zero, c.scalarScale);
    const std::int64_t n = c.weight[0];
    const auto bias = wave(n, 0.5f, 0.1f);
    MilWriter w;
    auto x = w.input("x", DataType::float32, c.x);
    auto packed = weight.packed(w);
    auto b = w.constant(bias, {n});
    w.output(
        "y",
        c.conv
            ? w.op("conv",
                   {{"x", x}, {"weight", packed}, {"bias", b}, {"pad_type", MilWriter::s("valid")}})
            : w.op("linear", {{"x", x}, {"weight", packed}, {"bias", b}}));
    const auto xs = wave(countOf(c.x), 1.0f, 0.3f);
    got.push_back(out(run(w, {{"x", floats(c.x, xs)}}), "y"));

    auto parsed = coreml::mil::parseProgram(w.milText());
    auto cf =
        coreml::mil::compileFunction(parsed, parsed.functions.at(0),
                                     coreml::mil::WeightFile::fromBytes(w.weightBytes()), "Test");
    const auto& product = cf->steps.back();
    for (const auto& [name, o] : product.args) {
      if (name == "weight") {
        EXPECT_TRUE(o.constant.packed && !o.constant.data);
      }
    }

    const AffineParts parts = affineParts(c.weight, c.type, c.axis, c.zero, c.scalarScale);
    auto tensor = [](const char* name, Shape shape, const auto& values) {
      return nlohmann::json{{"name", name},
                            {"shape", shape},
                            {"kind", "const"},
                            {"data", std::vector<double>(values.begin(), values.end())}};
    };
    request.push_back(
        {{"ref", "affine_product"},
         {"inputs",
          {tensor("quantized_data", c.weight, parts.data),
           tensor("scale", {static_cast<std::int64_t>(parts.scales.size())}, parts.scales),
           tensor("zero_point", {static_cast<std::int64_t>(parts.zeros.size())}, parts.zeros),
           tensor("x", c.x, xs), tensor("bias", {n}, bias)}},
         {"params",
          {{"axis", c.axis},
           {"out_dtype", c.scaleType == DataType::float16 ? "fp16" : "fp32"},
           {"conv", c.conv}}}});
  }
  const nlohmann::json reference = numpyResults(request);
  ASSERT_EQ(reference.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    expectNear(got[k], reference[k][0]["data"].get<std::vector<float>>(), 1e-4f);
  }
}
