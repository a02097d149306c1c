/*
 * Builds a synthetic speech encoder as a compiled model folder, with parameters that come from a
 * hash of seed and index, so the same shape gives the same weights on each run. writeEncoderModel
 * creates a MilWriter and a Builder over it, then adds the strided convolutions and the layers,
 * each step taking the previous Var and a shape worked out by hand. Builder draws a parameter,
 * encodes it in the chosen weight format and adds it to the writer. Its seed counter is shared
 * state, so the order of parameter calls decides the values. The folder is written last, once the
 * output is named.
 */
#include "EncoderModel.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "coreml/Float16.h"
#include "mlmodel/MilWriter.h"

namespace coreml_bench {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;
using Dims = std::vector<std::int64_t>;

// Each value depends only on the seed and its own index, so a longer vector starts with the same
// values as a shorter one. Values lie about evenly between offset - scale and offset + scale.
std::vector<float> seededValues(std::uint32_t seed, std::size_t n, float scale, float offset) {
  std::vector<float> v(n);
  // The multiplier is odd, so different seeds cannot wrap to the same salt.
  const std::uint32_t salt = seed * 0x85EBCA77u;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t h = static_cast<std::uint32_t>(i) * 0x9E3779B1u + salt;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    // The top 24 bits fit a float exactly. Times 2^-23 they span 0 to just under 2, so u runs from
    // -1 to just under 1; h = 0x80000000 gives 2^23 * 2^-23 - 1 = 0.
    float u = static_cast<float>(h >> 8) * 0x1p-23f - 1.0f;
    v[i] = u * scale + offset;
  }
  return v;
}

// parseWeightFormat searches this list and the forms benchmark loops over it, so a new enumerator
// stays unreachable from both until it is added here.
const std::vector<WeightFormat>& allWeightFormats() {
  static const std::vector<WeightFormat> all = {
      WeightFormat::fp32,          WeightFormat::fp16,
      WeightFormat::palettized4,   WeightFormat::palettized4Flat,
      WeightFormat::int4Blockwise, WeightFormat::int8Blockwise,
      WeightFormat::int8Affine};
  return all;
}

// These strings are the command-line spellings and also the stems of the folders the forms
// benchmark writes, so they must stay distinct and usable in a file name.
const char* weightFormatName(WeightFormat format) {
  switch (format) {
    case WeightFormat::fp32:
      return "fp32";
    case WeightFormat::fp16:
      return "fp16";
    case WeightFormat::palettized4:
      return "palettized4";
    case WeightFormat::palettized4Flat:
      return "palettized4-ios16";
    case WeightFormat::int4Blockwise:
      return "int4-blockwise";
    case WeightFormat::int8Blockwise:
      return "int8-blockwise";
    case WeightFormat::int8Affine:
      return "int8-affine-ios16";
  }
  return "";
}

// Matches the whole name, case included. On failure `out` keeps its earlier value.
bool parseWeightFormat(const std::string& text, WeightFormat& out) {
  for (WeightFormat format : allWeightFormats()) {
    if (text == weightFormatName(format)) {
      out = format;
      return true;
    }
  }
  return false;
}

// Uses seed 1, while parameters start at seed 100, so the input does not repeat a weight's
// sequence. Values lie within ±2, laid out as frames rows of mels values.
std::vector<float> encoderInput(const EncoderShape& s) {
  return seededValues(1, static_cast<std::size_t>(s.frames * s.mels), 2.0f);
}

namespace {

// Empty dims count as one element, because the product starts at 1.
std::size_t countOf(const Dims& d) {
  std::size_t n = 1;
  for (auto v : d) n *= static_cast<std::size_t>(v);
  return n;
}

// Draws each parameter from the next seed, in the order make_encoder_onnx.py draws them.
float half(float v) { return coreml::halfToFloat(coreml::floatToHalf(v)); }

// Adds operations and their parameters to a writer it only references, so the writer must outlive
// it. One Builder must serve the whole model: a second one would start again at the first seed and
// repeat the weights.
class Builder {
 public:
  Builder(MilWriter& w, WeightFormat format) : w_(w), format_(format) {}

  // A parameter; `matrix` marks the weights of linear layers and convolutions, which the
  // compressed formats compress when they are large enough.
  Var param(const Dims& dims, float scale, float offset = 0.0f, bool matrix = false) {
    // The seed advances before the format is looked at, so all formats encode the same underlying
    // numbers and their outputs can be compared with fp32's.
    std::vector<float> v = seededValues(nextSeed_++, countOf(dims), scale, offset);
    if (format_ == WeightFormat::fp32) return w_.constant(v, dims);
    // The divisibility tests protect the encoders below: palettes cover 16 rows and int4 blocks 32
    // columns, with no handling of a remainder. A depthwise kernel has dims[1] = 1, so it is not
    // compressed.
    const bool compress = matrix && countOf(dims) >= 65536 && dims.size() >= 2 &&
                          dims[0] % 16 == 0 && dims[1] % 32 == 0;
    if (compress && format_ == WeightFormat::palettized4) return palettized(v, dims);
    if (compress && format_ == WeightFormat::palettized4Flat) return flatPalettized(v, dims);
    if (compress && format_ == WeightFormat::int4Blockwise) return blockwise(v, dims, 32, 7);
    // The block is the full axis 1, which leaves one scale per row and kernel position.
    if (compress && format_ == WeightFormat::int8Blockwise) return blockwise(v, dims, dims[1], 127);
    if (compress && format_ == WeightFormat::int8Affine) return affine(v, dims);
    // Whatever is not compressed, such as biases, norms and small matrices, becomes fp16 in every
    // format but fp32.
    for (auto& x : v) x = half(x);
    return w_.constant(v, dims, DataType::float16);
  }

  Var op(const std::string& type, const mlmodel::Args& args, const Dims& shape) {
    return w_.op(type, args, Out{DataType::float32, shape});
  }

  Var linear(Var x, Dims shape, std::int64_t in, std::int64_t out) {
    // The weight is drawn before the bias; swapping the two lines would swap their seeds and
    // change both. The scale shrinks with the inputs to keep sums of many products moderate: in =
    // 1024 gives values within ±1/32.
    auto wt = param({out, in}, 1.0f / std::sqrt(static_cast<float>(in)), 0.0f, true);
    auto b = param({out}, 0.02f);
    shape.back() = out;
    return op("linear", {{"x", x}, {"weight", wt}, {"bias", b}}, shape);
  }
  Var layerNorm(Var x, const Dims& shape) {
    // Gamma is centred on 1, within 0.9 to 1.1, so the normalised values keep roughly their size.
    auto gamma = param({shape.back()}, 0.1f, 1.0f);
    auto beta = param({shape.back()}, 0.05f);
    return op("layer_norm",
              {{"x", x},
               {"axes", MilWriter::ints({-1})},
               {"gamma", gamma},
               {"beta", beta},
               {"epsilon", MilWriter::f(1e-5)}},
              shape);
  }
  // `outShape` is taken as given, so the caller must work it out from kernel, strides and pads.
  // `pads` holds a begin and an end for each spatial axis.
  Var conv(Var x, const Dims& outShape, std::int64_t in, std::int64_t out, Dims kernel,
           std::int64_t groups, Dims strides, Dims pads) {
    Dims wd = {out, in / groups};
    // Counts the inputs that feed one output value. A depthwise 3x3 kernel has in / groups = 1, so
    // fanIn is 9 and the weights lie within ±1/3.
    std::int64_t fanIn = in / groups;
    for (auto k : kernel) {
      wd.push_back(k);
      fanIn *= k;
    }
    auto wt = param(wd, 1.0f / std::sqrt(static_cast<float>(fanIn)), 0.0f, true);
    auto b = param({out}, 0.02f);
    return op("conv",
              {{"x", x},
               {"weight", wt},
               {"bias", b},
               {"strides", MilWriter::ints(strides)},
               {"pad_type", MilWriter::s("custom")},
               {"pad", MilWriter::ints(pads)},
               {"groups", MilWriter::i(groups)}},
              outShape);
  }

 private:
  // 16 evenly spaced fp16 values over each group of 16 rows, and each value's nearest.
  Var palettized(const std::vector<float>& v, const Dims& dims) {
    const std::size_t rows = static_cast<std::size_t>(dims[0]), inner = v.size() / rows;
    const std::size_t groups = rows / 16;
    std::vector<float> lut(groups * 16);
    std::vector<std::int32_t> indices(v.size());
    for (std::size_t g = 0; g < groups; ++g) {
      auto first = v.begin() + static_cast<std::ptrdiff_t>(g * 16 * inner);
      auto [lo, hi] = std::minmax_element(first, first + static_cast<std::ptrdiff_t>(16 * inner));
      // Sixteen values leave fifteen gaps. With lo = -0.3 and hi = 0.3 the step is 0.04, and 0.05
      // gets index round(0.35 / 0.04) = round(8.75) = 9, which stands for 0.06.
      const float step = (*hi - *lo) / 15.0f;
      for (int k = 0; k < 16; ++k) lut[g * 16 + k] = half(*lo + step * static_cast<float>(k));
      for (std::size_t k = g * 16 * inner; k < (g + 1) * 16 * inner; ++k) {
        // A group of equal values has step 0; index 0 avoids the division, and its palette entry
        // is that value in fp16.
        int index = step > 0 ? static_cast<int>(std::lround((v[k] - *lo) / step)) : 0;
        indices[k] = std::clamp(index, 0, 15);
      }
    }
    // The palette's shape has the rank of the weight plus two: groups on axis 0, 1 on the axes a
    // palette spans, then 16 entries of one value each. A {512, 1024} matrix gets {32, 1, 16, 1}.
    Dims lutDims(dims.size(), 1);
    lutDims[0] = static_cast<std::int64_t>(groups);
    lutDims.push_back(16);
    lutDims.push_back(1);
    return w_.op("constexpr_lut_to_dense",
                 {{"indices", w_.constantInts(indices, dims, DataType::uint4)},
                  {"lut", w_.constant(lut, lutDims, DataType::float16)}},
                 Out{DataType::float16, dims});
  }

  // 16 evenly spaced fp16 values over the whole matrix, and each value's nearest.
  Var flatPalettized(const std::vector<float>& v, const Dims& dims) {
    // One range serves all rows, so a single outlier widens the step for the whole matrix, unlike
    // the palettes per 16 rows.
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    const float step = (*hi - *lo) / 15.0f;
    std::vector<float> lut(16);
    for (int k = 0; k < 16; ++k) lut[k] = half(*lo + step * static_cast<float>(k));
    std::vector<std::int32_t> indices(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
      int index = step > 0 ? static_cast<int>(std::lround((v[k] - *lo) / step)) : 0;
      indices[k] = std::clamp(index, 0, 15);
    }
    return mlmodel::flatPalette(w_, indices, w_.constant(lut, {16}, DataType::float16), dims);
  }

  // Symmetric integers up to ±`peakCode` (7: int4, 127: int8) with one fp16 scale per `block`
  // values along axis 1.
  Var blockwise(const std::vector<float>& v, const Dims& dims, std::int64_t block, int peakCode) {
    const std::size_t blockSize = static_cast<std::size_t>(block);
    Dims scaleDims = dims;
    scaleDims[1] /= block;
    std::size_t trailing = 1;
    for (std::size_t d = 2; d < dims.size(); ++d) trailing *= static_cast<std::size_t>(dims[d]);
    const std::size_t cols = static_cast<std::size_t>(dims[1]);
    std::vector<float> scale(v.size() / blockSize);
    std::vector<std::int32_t> data(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
      // The element's block: its row, its column's block and its trailing position.
      const std::size_t row = k / (cols * trailing), col = k / trailing % cols, t = k % trailing;
      // For dims {2, 64} and block 32, element 100 is row 1, column 36, so s = 1 * 2 + 1 = 3, the
      // last of four scales.
      const std::size_t s = (row * (cols / blockSize) + col / blockSize) * trailing + t;
      // In row-major order a block's first column comes before its others at the same trailing
      // position, so the scale is set here before any later element divides by it.
      if (col % blockSize == 0) {
        float peak = 0;
        for (std::size_t j = 0; j < blockSize; ++j) {
          peak = std::max(peak, std::fabs(v[k + j * trailing]));
        }
        // An all-zero block takes scale 1, which keeps the division below defined and gives codes
        // of 0.
        scale[s] = half(peak > 0 ? peak / static_cast<float>(peakCode) : 1.0f);
      }
      // Divides by the scale already rounded to fp16, the one that is stored, so the codes fit
      // what the model multiplies by. With scale 0.05, -0.12 becomes round(-2.4) = -2, which
      // stands for -0.1.
      data[k] = std::clamp(static_cast<int>(std::lround(v[k] / scale[s])), -peakCode - 1, peakCode);
    }
    return w_.op(
        "constexpr_blockwise_shift_scale",
        {{"data", w_.constantInts(data, dims, peakCode > 7 ? DataType::int8 : DataType::int4)},
         {"scale", w_.constant(scale, scaleDims, DataType::float16)}},
        Out{DataType::float16, dims});
  }

  // Symmetric int8 values with an fp16 scale per row (axis 0) and a zero point of 0 per row,
  // as converters of the ios16 generation write per-channel int8 weights.
  Var affine(const std::vector<float>& v, const Dims& dims) {
    const std::size_t rows = static_cast<std::size_t>(dims[0]), inner = v.size() / rows;
    std::vector<float> scale(rows);
    std::vector<std::int32_t> data(v.size());
    for (std::size_t r = 0; r < rows; ++r) {
      float peak = 0;
      for (std::size_t k = r * inner; k < (r + 1) * inner; ++k)
        peak = std::max(peak, std::fabs(v[k]));
      // The peak covers everything in the row, kernel positions included, where blockwise keeps
      // those apart. A zero row takes scale 1 to avoid dividing by 0.
      scale[r] = half(peak > 0 ? peak / 127.0f : 1.0f);
      for (std::size_t k = r * inner; k < (r + 1) * inner; ++k) {
        data[k] = std::clamp(static_cast<int>(std::lround(v[k] / scale[r])), -128, 127);
      }
    }
    const Dims rowDims = {dims[0]};
    return w_.op("constexpr_affine_dequantize",
                 {{"quantized_data", w_.constantInts(data, dims, DataType::int8)},
                  {"zero_point",
                   w_.constantInts(std::vector<std::int32_t>(rows, 0), rowDims, DataType::int8)},
                  {"scale", w_.constant(scale, rowDims, DataType::float16)},
                  {"axis", MilWriter::i(0)}},
                 Out{DataType::float16, dims});
  }

  MilWriter& w_;
  WeightFormat format_;
  std::uint32_t nextSeed_ = 100;
};

// Pre-normalised residual block: widens to s.feedForward, narrows back, and adds half of the
// result to x. `shape` must end in s.width for the final add to fit.
Var feedForward(Builder& b, Var x, const Dims& shape, const EncoderShape& s) {
  auto h = b.layerNorm(x, shape);
  Dims wide = shape;
  wide.back() = s.feedForward;
  h = b.linear(h, shape, s.width, s.feedForward);
  h = b.op("silu", {{"x", h}}, wide);
  h = b.linear(h, wide, s.feedForward, s.width);
  h = b.op("mul", {{"x", h}, {"y", MilWriter::f(0.5)}}, shape);
  return b.op("add", {{"x", x}, {"y", h}}, shape);
}

Var selfAttention(Builder& b, MilWriter& w, Var x, const Dims& shape, const EncoderShape& s) {
  // s.width must be a multiple of s.heads, or the reshape to {1, T, H, Dh} would not hold all the
  // elements.
  const std::int64_t T = shape[1], H = s.heads, Dh = s.width / s.heads;
  auto h = b.layerNorm(x, shape);
  auto heads = [&](Var v) {
    auto r = b.op("reshape", {{"x", v}, {"shape", MilWriter::ints({1, T, H, Dh})}}, {1, T, H, Dh});
    return b.op("transpose", {{"x", r}, {"perm", MilWriter::ints({0, 2, 1, 3})}}, {1, H, T, Dh});
  };
  // The three projections draw their seeds in the order q, k, v, so these lines cannot be
  // reordered without changing the weights.
  auto q = heads(b.linear(h, shape, s.width, s.width));
  auto k = heads(b.linear(h, shape, s.width, s.width));
  auto v = heads(b.linear(h, shape, s.width, s.width));
  // A drawn constant within ±0.5 that is added to the scores and broadcast over the heads; it
  // biases attention but blocks no position. Its size grows with the square of T.
  auto mask = b.param({1, 1, T, T}, 0.5f);
  auto scores =
      b.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", MilWriter::b(true)}}, {1, H, T, T});
  scores =
      b.op("mul", {{"x", scores}, {"y", MilWriter::f(1.0 / std::sqrt(double(Dh)))}}, {1, H, T, T});
  scores = b.op("add", {{"x", scores}, {"y", mask}}, {1, H, T, T});
  auto p = b.op("softmax", {{"x", scores}, {"axis", MilWriter::i(-1)}}, {1, H, T, T});
  auto c = b.op("matmul", {{"x", p}, {"y", v}}, {1, H, T, Dh});
  // Undoes the split into heads: the time axis must come back before H and Dh, so that the reshape
  // joins the heads of one time step.
  c = b.op("transpose", {{"x", c}, {"perm", MilWriter::ints({0, 2, 1, 3})}}, {1, T, H, Dh});
  c = b.op("reshape", {{"x", c}, {"shape", MilWriter::ints({1, T, s.width})}}, shape);
  auto o = b.linear(c, shape, s.width, s.width);
  (void)w;
  return b.op("add", {{"x", x}, {"y", o}}, shape);
}

Var convModule(Builder& b, MilWriter& w, Var x, const Dims& shape, const EncoderShape& s) {
  const std::int64_t T = shape[1], C = s.width;
  auto h = b.layerNorm(x, shape);
  h = b.op("transpose", {{"x", h}, {"perm", MilWriter::ints({0, 2, 1})}}, {1, C, T});
  h = b.conv(h, {1, 2 * C, T}, C, 2 * C, {1}, 1, {1}, {0, 0});
  // Goes to the writer directly because split returns two results, while Builder::op returns one.
  // The first half carries the signal and the sigmoid of the second gates it.
  auto halves =
      w.ops("split", {{"x", h}, {"axis", MilWriter::i(1)}, {"num_splits", MilWriter::i(2)}}, 2,
            Out{DataType::float32, Dims{1, C, T}});
  auto gate = b.op("sigmoid", {{"x", halves[1]}}, {1, C, T});
  h = b.op("mul", {{"x", halves[0]}, {"y", gate}}, {1, C, T});
  // Keeps the length at T for an odd kernel: 9 gives pad 4, and T + 8 - 9 + 1 = T. An even kernel
  // would come out one step short of the declared shape.
  const std::int64_t pad = (s.convKernel - 1) / 2;
  h = b.conv(h, {1, C, T}, C, C, {s.convKernel}, C, {1}, {pad, pad});
  auto mean = b.param({C}, 0.1f);
  // Drawn around 1 within ±0.5, so the variance stays positive for batch_norm.
  auto var = b.param({C}, 0.5f, 1.0f);
  auto gamma = b.param({C}, 0.1f, 1.0f);
  auto beta = b.param({C}, 0.05f);
  h = b.op("batch_norm",
           {{"x", h},
            {"mean", mean},
            {"variance", var},
            {"gamma", gamma},
            {"beta", beta},
            {"epsilon", MilWriter::f(1e-5)}},
           {1, C, T});
  h = b.op("silu", {{"x", h}}, {1, C, T});
  h = b.conv(h, {1, C, T}, C, C, {1}, 1, {1}, {0, 0});
  h = b.op("transpose", {{"x", h}, {"perm", MilWriter::ints({0, 2, 1})}}, shape);
  return b.op("add", {{"x", x}, {"y", h}}, shape);
}

}  // namespace

void writeEncoderModel(const EncoderShape& s, const std::filesystem::path& folder) {
  // The ios16 forms come in folders of that generation's opset.
  const bool ios16 =
      s.weights == WeightFormat::palettized4Flat || s.weights == WeightFormat::int8Affine;
  MilWriter w(ios16 ? "ios16" : "ios18");
  Builder b(w, s.weights);
  const std::int64_t F = s.mels, C = s.subsamplingChannels;
  // A 3x3 convolution with stride 2 and pad 1 yields half the size rounded up, while these
  // divisions round down. They agree when frames and mels are multiples of 8: 80 mels give 40, 20
  // and 10.
  const std::int64_t T2 = s.frames / 2, T4 = T2 / 2, T8 = T4 / 2;
  const std::int64_t F2 = F / 2, F4 = F2 / 2, F8 = F4 / 2;
  auto mel = w.input("mel", DataType::float32, {1, s.frames, F});
  auto h = b.op("expand_dims", {{"x", mel}, {"axes", MilWriter::ints({1})}}, {1, 1, s.frames, F});
  h = b.conv(h, {1, C, T2, F2}, 1, C, {3, 3}, 1, {2, 2}, {1, 1, 1, 1});
  h = b.op("relu", {{"x", h}}, {1, C, T2, F2});
  h = b.conv(h, {1, C, T4, F4}, C, C, {3, 3}, C, {2, 2}, {1, 1, 1, 1});
  h = b.conv(h, {1, C, T4, F4}, C, C, {1, 1}, 1, {1, 1}, {0, 0, 0, 0});
  h = b.op("relu", {{"x", h}}, {1, C, T4, F4});
  h = b.conv(h, {1, C, T8, F8}, C, C, {3, 3}, C, {2, 2}, {1, 1, 1, 1});
  h = b.conv(h, {1, C, T8, F8}, C, C, {1, 1}, 1, {1, 1}, {0, 0, 0, 0});
  h = b.op("relu", {{"x", h}}, {1, C, T8, F8});
  // Brings time ahead of the channels, so the reshape flattens the C * F8 values of one time step
  // into one row.
  h = b.op("transpose", {{"x", h}, {"perm", MilWriter::ints({0, 2, 1, 3})}}, {1, T8, C, F8});
  h = b.op("reshape", {{"x", h}, {"shape", MilWriter::ints({1, T8, C * F8})}}, {1, T8, C * F8});
  const Dims shape = {1, T8, s.width};
  h = b.linear(h, {1, T8, C * F8}, C * F8, s.width);
  // Each layer draws fresh seeds, so layers differ in their weights, and a deeper model starts
  // with the same layers as a shallower one.
  for (std::int64_t l = 0; l < s.layers; ++l) {
    h = feedForward(b, h, shape, s);
    h = selfAttention(b, w, h, shape, s);
    h = convModule(b, w, h, shape, s);
    h = feedForward(b, h, shape, s);
    h = b.layerNorm(h, shape);
  }
  w.output("encoded", h);
  w.write(folder);
}

}  // namespace coreml_bench
