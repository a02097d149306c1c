// Fused steps against the operations they replace: each chain runs once as written (and
// fused at load) and once with every intermediate value also returned, which keeps each
// operation a step of its own. Attention is checked against a reference computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "ModelTestSupport.h"
#include "coreml/MLModelError.h"
#include "mil/CompiledFunction.h"
#include "mil/MilParser.h"
#include "mil/WeightFile.h"

using namespace coreml_test;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Var;
using Shape = std::vector<std::int64_t>;

namespace {

// Gives repeatable test data without a random generator: value k is sin(0.7k + phase) times scale,
// so it stays within plus or minus scale and takes both signs. Callers pass different phases to
// get different tensors. With n = 0 the result is empty, which the attention test relies on when a
// case has no mask.
std::vector<float> wave(std::size_t n, float phase, float scale = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = scale * std::sin(0.7f * k + phase);
  return v;
}

// Multiplies the dimensions starting from 1, so an empty shape (a scalar) counts as one value and
// a zero dimension gives zero. Dimensions must not be negative, since the cast to an unsigned type
// would turn them into huge counts.
std::size_t countOf(const Shape& s) {
  std::size_t n = 1;
  for (auto d : s) n *= static_cast<std::size_t>(d);
  return n;
}

// A product or convolution over input "x", its output shape, and the shape of one value per
// output channel.
struct Product {
  const char* name;
  // channelShape is written so that trailing-dimension broadcasting lands on the channel axis. A
  // linear result {2, 5, 6} has its channels last and takes {6}, while a 1-D convolution result
  // {1, 8, 12} has them second and needs {8, 1}.
  Shape xShape, outShape, channelShape;
  std::function<Var(MilWriter&, Var)> build;
};

// What follows the product; `keep` records each intermediate value.
struct Tail {
  const char* name;
  // Receives the product's result and returns the last value of the chain. Pass each value in
  // between through `keep`, but not the returned one, because runChain already returns that as
  // "y". Forgetting a `keep` leaves two operations free to fuse in the run that is meant to hold
  // them apart.
  std::function<Var(MilWriter&, Var, const Product&, const std::function<Var(Var)>& keep)> build;
  // Must be true exactly when build declares "r", as runChain uses this flag to decide whether to
  // supply that input.
  bool residual = false;  // reads an input "r" of the product's shape
};

Var act(MilWriter& w, const char* op, Var v) { return w.op(op, {{"x", v}}); }

// The length given to each wave must equal the product of the weight's shape: 48 for {6, 8}, 384
// for {8, 16, 3}. outShape is written by hand and has to agree with what the operation yields,
// since the tails size their residual inputs and constants from it.
std::vector<Product> products() {
  return {
      {"linear",
       {2, 5, 8},
       {2, 5, 6},
       {6},
       [](MilWriter& w, Var x) {
         return w.op("linear", {{"x", x},
                                {"weight", w.constant(wave(48, 0.1f, 0.4f), {6, 8})},
                                {"bias", w.constant(wave(6, 0.2f, 0.1f), {6})}});
       }},
      {"matmul by a constant",
       {2, 5, 8},
       {2, 5, 6},
       {6},
       [](MilWriter& w, Var x) {
         // The constant is laid out as inputs by outputs, {8, 6}, the reverse of the {6, 8} that
         // linear takes. The next case stores it as {6, 8} and sets transpose_y instead, so both
         // layouts are covered.
         return w.op("matmul", {{"x", x}, {"y", w.constant(wave(48, 0.3f, 0.4f), {8, 6})}});
       }},
      {"matmul by a transposed constant",
       {2, 5, 8},
       {2, 5, 6},
       {6},
       [](MilWriter& w, Var x) {
         return w.op("matmul", {{"x", x},
                                {"y", w.constant(wave(48, 0.4f, 0.4f), {6, 8})},
                                {"transpose_y", MilWriter::b(true)}});
       }},
      {"conv over many channels",
       {1, 16, 12},
       {1, 8, 12},
       {8, 1},
       [](MilWriter& w, Var x) {
         return w.op("conv", {{"x", x},
                              {"weight", w.constant(wave(384, 0.5f, 0.2f), {8, 16, 3})},
                              {"bias", w.constant(wave(8, 0.6f, 0.1f), {8})},
                              {"pad_type", MilWriter::s("same")}});
       }},
      {"strided 2-D conv over one channel",
       {1, 1, 7, 6},
       {1, 4, 4, 3},
       {1, 4, 1, 1},
       [](MilWriter& w, Var x) {
         // With "same" padding the output size is the input size divided by the stride, rounded
         // up: 7 rows give 4 and 6 columns give 3, hence {1, 4, 4, 3}. This product has no bias.
         return w.op("conv", {{"x", x},
                              {"weight", w.constant(wave(36, 0.7f, 0.5f), {4, 1, 3, 3})},
                              {"strides", MilWriter::ints({2, 2})},
                              {"pad_type", MilWriter::s("same")}});
       }},
      {"2-D conv over one channel, many rows and columns",
       {1, 1, 9, 40},
       {1, 20, 9, 40},
       {1, 20, 1, 1},
       [](MilWriter& w, Var x) {
         return w.op("conv", {{"x", x},
                              {"weight", w.constant(wave(180, 0.75f, 0.5f), {20, 1, 3, 3})},
                              {"bias", w.constant(wave(20, 0.65f, 0.1f), {20})},
                              {"pad_type", MilWriter::s("same")}});
       }},
      {"depthwise conv",
       {1, 6, 10},
       {1, 6, 10},
       {6, 1},
       [](MilWriter& w, Var x) {
         // With groups equal to the 6 channels, each filter sees one input channel, so the second
         // weight dimension is 1 and the weight has 6 · 1 · 3 = 18 values.
         return w.op("conv", {{"x", x},
                              {"weight", w.constant(wave(18, 0.8f, 0.5f), {6, 1, 3})},
                              {"groups", MilWriter::i(6)},
                              {"pad_type", MilWriter::s("same")}});
       }},
      {"pointwise conv",
       {1, 6, 10},
       {1, 5, 10},
       {5, 1},
       [](MilWriter& w, Var x) {
         // A kernel of length 1 keeps all 10 positions without any padding, so no pad_type is
         // passed.
         return w.op("conv", {{"x", x},
                              {"weight", w.constant(wave(30, 0.9f, 0.5f), {5, 6, 1})},
                              {"bias", w.constant(wave(5, 1.0f, 0.1f), {5})}});
       }},
  };
}

std::vector<Tail> tails() {
  // The returned lambda outlives this call and so captures `op` by value. That copies only the
  // pointer, which is enough because the callers pass string literals.
  auto one = [](const char* op) {
    return [op](MilWriter& w, Var p, const Product&, const std::function<Var(Var)>&) {
      return act(w, op, p);
    };
  };
  auto gelu = [](const char* mode) {
    return [mode](MilWriter& w, Var p, const Product&, const std::function<Var(Var)>&) {
      return w.op("gelu", {{"x", p}, {"mode", MilWriter::s(mode)}});
    };
  };
  return {
      {"relu", one("relu")},
      {"sigmoid", one("sigmoid")},
      {"silu", one("silu")},
      {"exact gelu", gelu("EXACT")},
      {"tanh gelu", gelu("TANH_APPROXIMATION")},
      {"sigmoid gelu", gelu("SIGMOID_APPROXIMATION")},
      {"scale on either side",
       [](MilWriter& w, Var p, const Product&, const std::function<Var(Var)>& keep) {
         // The constant is the second operand here and the first operand in the next step, so both
         // operand orders are covered. The two factors combine to -1.5: a product value of 2
         // becomes 1, then -3.
         p = keep(w.op("mul", {{"x", p}, {"y", MilWriter::f(0.5)}}));
         return w.op("mul", {{"x", MilWriter::f(-3.0)}, {"y", p}});
       }},
      {"division by a constant",
       [](MilWriter& w, Var p, const Product&, const std::function<Var(Var)>&) {
         return w.op("real_div", {{"x", p}, {"y", MilWriter::f(4.0)}});
       }},
      {"residual on either side",
       [](MilWriter& w, Var p, const Product& pr, const std::function<Var(Var)>& keep) {
         // The same input is added twice, once as the first operand and once as the second, so the
         // result is p + 2r. A fused step that took in only one of the additions would be off by
         // r.
         auto r = w.input("r", DataType::float32, pr.outShape);
         p = keep(w.op("add", {{"x", r}, {"y", p}}));
         return w.op("add", {{"x", p}, {"y", r}});
       },
       true},
      {"one value per channel",
       [](MilWriter& w, Var p, const Product& pr, const std::function<Var(Var)>&) {
         auto c = w.constant(wave(countOf(pr.channelShape), 2.0f), pr.channelShape);
         return w.op("add", {{"x", p}, {"y", c}});
       }},
      {"addition that broadcasts the result",
       [](MilWriter& w, Var p, const Product& pr, const std::function<Var(Var)>&) {
         // Puts a new leading dimension of 2 in front, so {2, 5, 6} becomes {2, 2, 5, 6}. The sum
         // then has twice as many values as the product, and a fused step that kept the product's
         // shape for its result would return only half of them.
         Shape grown = pr.outShape;
         grown.insert(grown.begin(), 2);
         auto c = w.constant(wave(countOf(grown), 2.5f), grown);
         return w.op("add", {{"x", p}, {"y", c}});
       }},
      {"feed-forward tail: silu, half, residual",
       [](MilWriter& w, Var p, const Product& pr, const std::function<Var(Var)>& keep) {
         auto r = w.input("r", DataType::float32, pr.outShape);
         // Computes r + 0.5 · silu(p). The residual must come in after the activation and the
         // scale, neither of which may touch r.
         p = keep(act(w, "silu", p));
         p = keep(w.op("mul", {{"x", p}, {"y", MilWriter::f(0.5)}}));
         return w.op("add", {{"x", r}, {"y", p}});
       },
       true},
      {"scale, residual, scale",
       [](MilWriter& w, Var p, const Product& pr, const std::function<Var(Var)>& keep) {
         auto r = w.input("r", DataType::float32, pr.outShape);
         // Works out to -2 · (0.25p + r) = -0.5p - 2r. The two factors cannot be merged into one,
         // because the second also applies to the residual while the first does not.
         p = keep(w.op("mul", {{"x", p}, {"y", MilWriter::f(0.25)}}));
         p = keep(w.op("add", {{"x", p}, {"y", r}}));
         return w.op("mul", {{"x", p}, {"y", MilWriter::f(-2.0)}});
       },
       true},
      {"relu, residual, sigmoid",
       [](MilWriter& w, Var p, const Product& pr, const std::function<Var(Var)>& keep) {
         auto r = w.input("r", DataType::float32, pr.outShape);
         // Two different activations sit in one chain with an addition between them, giving
         // sigmoid(relu(p) + r). Swapping them or moving the addition changes the numbers.
         p = keep(act(w, "relu", p));
         p = keep(w.op("add", {{"x", p}, {"y", r}}));
         return act(w, "sigmoid", p);
       },
       true},
  };
}

// Builds the product and its tail in a fresh writer, runs the program and returns "y". The flag
// changes only which values are also outputs; the operations, constants and inputs are the same in
// both runs, so the two results can be compared value by value.
std::vector<float> runChain(const Product& pr, const Tail& tail, bool keepIntermediates) {
  MilWriter w;
  auto x = w.input("x", DataType::float32, pr.xShape);
  int kept = 0;
  // Passes the value through unchanged and, when asked, also makes it an output under a new name:
  // kept_0, kept_1 and so on. The counter keeps the names distinct within a program. Captures are
  // by reference, which works because the tails call it only while they build.
  auto keep = [&](Var v) {
    if (keepIntermediates) {
      std::string name = "kept_";
      name += std::to_string(kept++);
      w.output(name, v);
    }
    return v;
  };
  // The product's own result goes through `keep` before the tail sees it. A tail of one operation
  // keeps nothing itself, so without this the second run would have no intermediate output at all.
  auto y = tail.build(w, keep(pr.build(w, x)), pr, keep);
  w.output("y", y);
  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs = {
      {"x", floats(pr.xShape, wave(countOf(pr.xShape), 0.0f))}};
  if (tail.residual) {
    // The phase differs from that of "x", so the residual is not a copy of the input even where
    // the two shapes are equal.
    inputs["r"] = floats(pr.outShape, wave(countOf(pr.outShape), 1.5f));
  }
  return out(run(w, inputs), "y");
}

}  // namespace

TEST(FusionTest, ProductTailsMatchTheOperationsTheyReplace) {
  // Runs all pairs, 8 products by 14 tails, so 112 chains with two runs each. The trace names the
  // pair in any failure message.
  for (const auto& pr : products()) {
    for (const auto& tail : tails()) {
      SCOPED_TRACE(std::string(pr.name) + " then " + tail.name);
      auto fused = runChain(pr, tail, false);
      auto separate = runChain(pr, tail, true);
      // Guards against a comparison of two empty results, which would prove nothing. Being an
      // ASSERT, it ends the whole test, not just this pair.
      ASSERT_FALSE(separate.empty());
      expectNear(fused, separate, 1e-5f);
    }
  }
}

namespace {

struct AttentionCase {
  const char* name;
  Shape q, k, v;
  // Holds values to add to the scores, not booleans. Its shape may have fewer dimensions than the
  // scores and is matched to them from the last dimension.
  std::optional<Shape> mask;
  const char* scaleOp;  // "mul", "real_div" or null
  bool maskFirst;       // add(mask, scores) rather than add(scores, mask)
};

// softmax(q · kᵀ · scale + mask) · v in double precision, with numpy broadcasting of the
// leading dimensions (all shapes here have rank 4 after padding with ones).
std::vector<float> attentionReference(const AttentionCase& c, const std::vector<float>& q,
                                      const std::vector<float>& k, const std::vector<float>& v,
                                      const std::vector<float>& mask, double scale) {
  auto pad = [](Shape s) {
    while (s.size() < 4) s.insert(s.begin(), 1);
    return s;
  };
  // A missing mask is treated as shape {1}, which pads to {1, 1, 1, 1} and so has no effect on the
  // batch sizes taken as maxima below.
  Shape qs = pad(c.q), ks = pad(c.k), vs = pad(c.v), ms = pad(c.mask.value_or(Shape{1}));
  const std::int64_t M = qs[2], D = qs[3], N = ks[2], Dv = vs[3];
  // Taking the maximum gives the broadcast size because each of these dimensions is either 1 or
  // the common size. Keys of {3, 33, 8} pad to {1, 3, 33, 8} and are reused for both outer batches
  // of a {2, 3, 40, 8} query.
  const std::int64_t B0 = std::max({qs[0], ks[0], vs[0], ms[0]});
  const std::int64_t B1 = std::max({qs[1], ks[1], vs[1], ms[1]});
  // Row-major offset in which a dimension of size 1 reads index 0 whatever the loop is at; that is
  // the broadcasting. For a mask {6}, padded to {1, 1, 1, 6}, the offset is just the column; for
  // {40, 1} it is just the row.
  auto at = [](const Shape& s, std::int64_t b0, std::int64_t b1, std::int64_t r, std::int64_t col) {
    b0 = s[0] == 1 ? 0 : b0;
    b1 = s[1] == 1 ? 0 : b1;
    r = s[2] == 1 ? 0 : r;
    col = s[3] == 1 ? 0 : col;
    return ((b0 * s[1] + b1) * s[2] + r) * s[3] + col;
  };
  std::vector<float> out;
  for (std::int64_t b0 = 0; b0 < B0; ++b0) {
    for (std::int64_t b1 = 0; b1 < B1; ++b1) {
      for (std::int64_t i = 0; i < M; ++i) {
        std::vector<double> s(static_cast<std::size_t>(N));
        double top = -INFINITY;
        for (std::int64_t j = 0; j < N; ++j) {
          double dot = 0;
          for (std::int64_t d = 0; d < D; ++d) {
            // Converting one factor to double makes the whole multiplication double, so the
            // reference does not pick up float rounding in the sums.
            dot += double(q[at(qs, b0, b1, i, d)]) * k[at(ks, b0, b1, j, d)];
          }
          // The mask is read only if the case has one, because its value vector is empty
          // otherwise. It is added after scaling, so the scale does not apply to it.
          s[j] = dot * scale + (c.mask ? mask[at(ms, b0, b1, i, j)] : 0.0);
          top = std::max(top, s[j]);
        }
        double sum = 0;
        // Replaces each score by its exponential and sums them in the same pass. Subtracting the
        // largest score first leaves the softmax unchanged and makes the largest exponential 1, so
        // nothing overflows and the sum is at least 1. Scores 1 and 3 become about 0.135 and 1,
        // giving weights of about 0.119 and 0.881.
        for (auto& e : s) sum += (e = std::exp(e - top));
        for (std::int64_t d = 0; d < Dv; ++d) {
          double acc = 0;
          for (std::int64_t j = 0; j < N; ++j) acc += s[j] / sum * v[at(vs, b0, b1, j, d)];
          // Values are appended batch by batch, row by row, which is the row-major order of the
          // result, so they can be compared with the output as a flat list.
          out.push_back(static_cast<float>(acc));
        }
      }
    }
  }
  return out;
}

}  // namespace

TEST(FusionTest, AttentionPatternMatchesAReference) {
  // The {40, 1} mask adds one value to a whole row of scores, which a softmax cancels. That case
  // therefore gives the same result as having no mask, and a step that read the mask along columns
  // instead of rows would show up.
  const AttentionCase cases[] = {
      {"heads with a full mask",
       {1, 2, 5, 4},
       {1, 2, 6, 4},
       {1, 2, 6, 3},
       Shape{1, 1, 5, 6},
       "mul",
       false},
      {"no mask, divided scale", {2, 3, 4}, {2, 7, 4}, {2, 7, 5}, std::nullopt, "real_div", false},
      {"key mask, mask first", {1, 2, 5, 4}, {1, 2, 6, 4}, {1, 2, 6, 3}, Shape{6}, "mul", true},
      {"query mask over shared keys",
       {2, 3, 40, 8},
       {3, 33, 8},
       {3, 33, 2},
       Shape{40, 1},
       nullptr,
       false},
      {"no scale, no mask", {3, 1, 3}, {3, 2, 3}, {3, 2, 4}, std::nullopt, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MilWriter w;
    auto q = w.input("q", DataType::float32, c.q);
    auto k = w.input("k", DataType::float32, c.k);
    auto v = w.input("v", DataType::float32, c.v);
    // Phase 0.9 and amplitude 2 give masks with values of both signs. Without a mask the call asks
    // for 0 values and the vector stays empty.
    auto maskValues = wave(c.mask ? countOf(*c.mask) : 0, 0.9f, 2.0f);
    auto s = w.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", MilWriter::b(true)}});
    double scale = 1.0;
    if (c.scaleOp) {
      // The comparison goes through std::string because scaleOp is a C string pointer, and
      // comparing pointers would not compare the text.
      bool divide = std::string(c.scaleOp) == "real_div";
      // The reference multiplies in every case, so a division by 3 is passed to it as 1/3. The
      // constant in the program and this factor must be changed together.
      scale = divide ? 1.0 / 3.0 : 0.35;
      s = w.op(c.scaleOp, {{"x", s}, {"y", MilWriter::f(divide ? 3.0 : 0.35)}});
    }
    if (c.mask) {
      auto m = w.constant(maskValues, *c.mask);
      s = c.maskFirst ? w.op("add", {{"x", m}, {"y", s}}) : w.op("add", {{"x", s}, {"y", m}});
    }
    auto p = w.op("softmax", {{"x", s}, {"axis", MilWriter::i(-1)}});
    w.output("y", w.op("matmul", {{"x", p}, {"y", v}}));
    auto qv = wave(countOf(c.q), 0.1f), kv = wave(countOf(c.k), 0.2f),
         vv = wave(countOf(c.v), 0.3f);
    auto got =
        out(run(w, {{"q", floats(c.q, qv)}, {"k", floats(c.k, kv)}, {"v", floats(c.v, vv)}}), "y");
    expectNear(got, attentionReference(c, qv, kv, vv, maskValues, scale), 1e-5f);

    // The pattern runs as one step.
    auto program = coreml::mil::parseProgram(w.milText());
    auto cf =
        coreml::mil::compileFunction(program, program.functions.at(0),
                                     coreml::mil::WeightFile::fromBytes(w.weightBytes()), "Test");
    std::vector<std::string> ops;
    // Collects the names of the compiled steps in order. The whole list is compared, so a matmul,
    // scale, addition or softmax left as a step of its own fails the test even when the numbers
    // are right.
    for (const auto& st : cf->steps) ops.push_back(st.spec->name);
    EXPECT_EQ(ops, (std::vector<std::string>{"fused_attention", "identity"}));
  }
}

namespace {

// A convolution over one input plane, an optional element-wise step, then a depthwise
// convolution over its channels and an optional step on that result.
struct ConvChainCase {
  const char* name;
  // Batch, then one plane, then the spatial dimensions. The second dimension must be 1, as the
  // first convolution's weights are built for one input channel.
  Shape x;
  std::int64_t channels;
  // Pads come in pairs, before and after, for each spatial dimension in turn: {1, 1, 4, 4} is 1 on
  // each side of the rows and 4 on each side of the columns, and {4, 2} is an uneven pad in one
  // dimension.
  Shape kernelA, stridesA, padsA;
  Shape kernelB, stridesB, dilationsB, padsB;
  const char* between;  // "relu", "silu", "half", "add" (a value per channel) or null
  const char* after;    // "sigmoid" or null
};

// Builds the chain and returns "y". Returning the first convolution's result as well keeps that
// convolution a separate step, which gives the values to compare against. If `ops` is given, the
// names of the compiled steps are appended to it.
std::vector<float> runConvChain(const ConvChainCase& c, bool keepFirst,
                                std::vector<std::string>* ops = nullptr) {
  MilWriter w;
  auto x = w.input("x", DataType::float32, c.x);
  const std::size_t spatial = c.x.size() - 2;
  // One shape rule serves both convolutions: {channels, 1, kernel...}. The 1 stands for the single
  // input plane in the first and for the single channel per group in the depthwise one.
  auto weightShape = [&](const Shape& kernel) {
    Shape s = {c.channels, 1};
    s.insert(s.end(), kernel.begin(), kernel.end());
    return s;
  };
  Shape wA = weightShape(c.kernelA), wB = weightShape(c.kernelB);
  auto a = w.op("conv", {{"x", x},
                         {"weight", w.constant(wave(countOf(wA), 0.3f), wA)},
                         {"bias", w.constant(wave(c.channels, 0.9f, 0.2f), {c.channels})},
                         {"strides", MilWriter::ints(c.stridesA)},
                         {"pad_type", MilWriter::s("custom")},
                         {"pad", MilWriter::ints(c.padsA)}});
  // Has to come before the optional step, which reassigns `a`; afterwards "first" would name that
  // step's result and not the convolution's.
  if (keepFirst) w.output("first", a);
  if (c.between) {
    const std::string op = c.between;
    if (op == "half") {
      a = w.op("mul", {{"x", a}, {"y", MilWriter::f(0.5)}});
    } else if (op == "add") {
      // One value per channel followed by ones, such as {3, 1, 1} for a 2-D case, so that it
      // broadcasts along the channel axis and not along the columns.
      Shape perChannel(spatial + 1, 1);
      perChannel[0] = c.channels;
      a = w.op("add", {{"x", a}, {"y", w.constant(wave(c.channels, 1.7f), perChannel)}});
    } else {
      // Any other name is used as the operation itself, so a new entry must be an operation that
      // takes only "x", or get a branch above.
      a = w.op(c.between, {{"x", a}});
    }
  }
  auto b = w.op("conv", {{"x", a},
                         {"weight", w.constant(wave(countOf(wB), 1.3f), wB)},
                         {"bias", w.constant(wave(c.channels, 2.1f, 0.2f), {c.channels})},
                         {"strides", MilWriter::ints(c.stridesB)},
                         {"dilations", MilWriter::ints(c.dilationsB)},
                         {"pad_type", MilWriter::s("custom")},
                         {"pad", MilWriter::ints(c.padsB)},
                         {"groups", MilWriter::i(c.channels)}});
  if (c.after) b = w.op(c.after, {{"x", b}});
  w.output("y", b);
  // The program is compiled separately here just to list its steps. This must follow the last
  // operation and output, since the text and weights are taken from the writer as it stands.
  if (ops) {
    auto program = coreml::mil::parseProgram(w.milText());
    auto cf =
        coreml::mil::compileFunction(program, program.functions.at(0),
                                     coreml::mil::WeightFile::fromBytes(w.weightBytes()), "Test");
    for (const auto& st : cf->steps) ops->push_back(st.spec->name);
  }
  return out(run(w, {{"x", floats(c.x, wave(countOf(c.x), 0.0f))}}), "y");
}

}  // namespace

TEST(FusionTest, FirstConvolutionAndDepthwiseMatchTheStepsTheyReplace) {
  // Sizes follow (size + pads - reach) / stride + 1, rounded down, where reach is the dilated
  // kernel. In the first case 21 by 40 becomes 11 by 20 and then 6 by 10. In the second, a kernel
  // of 5 with dilation 2 reaches over 9 columns, so pads of 4 and 4 keep all 65. In the third, 100
  // positions stay 100, then give (100 + 6 - 9) / 3 + 1 = 33.
  const ConvChainCase cases[] = {
      {"2-D, stride 2 twice, relu between",
       {1, 1, 21, 40},
       5,
       {3, 3},
       {2, 2},
       {1, 1, 1, 1},
       {3, 3},
       {2, 2},
       {1, 1},
       {1, 1, 1, 1},
       "relu",
       nullptr},
      {"2-D, two images, long rows, silu between, sigmoid after",
       {2, 1, 9, 130},
       3,
       {3, 3},
       {2, 2},
       {1, 1, 1, 1},
       {3, 5},
       {1, 1},
       {1, 2},
       {1, 1, 4, 4},
       "silu",
       "sigmoid"},
      {"1-D, scaled between, stride 3 after an even pad",
       {1, 1, 100},
       4,
       {5},
       {1},
       {2, 2},
       {9},
       {3},
       {1},
       {4, 2},
       "half",
       nullptr},
      {"1-D, nothing between, no padding",
       {1, 1, 64},
       2,
       {3},
       {1},
       {0, 0},
       {4},
       {1},
       {1},
       {0, 0},
       nullptr,
       nullptr},
      {"an addition between: the steps run one after the other",
       {1, 1, 12, 34},
       3,
       {3, 3},
       {2, 2},
       {1, 1, 1, 1},
       {3, 3},
       {2, 2},
       {1, 1},
       {1, 1, 1, 1},
       "add",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ops;
    // Step names are collected for the fused form only; the second run leaves the pointer null.
    auto fused = runConvChain(c, false, &ops);
    auto separate = runConvChain(c, true);
    ASSERT_FALSE(separate.empty());
    expectNear(fused, separate, 1e-5f);
    // One step at load; the addition makes it run the two convolutions one after the other.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "conv_chain"), 1);
  }
}

namespace {

using Inputs = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

// A program whose rewritten form went wrong: what it returns as "y" is checked against the
// program run with rewrites off and against values worked out by hand.
struct RewriteCase {
  const char* name;
  std::function<void(MilWriter&)> build;
  Inputs inputs;
  // Left empty when no expected values are worked out; the test then compares only the two runs
  // with each other.
  std::vector<float> want;
};

std::vector<float> runY(const MilWriter& w, const Inputs& inputs, bool rewrites) {
  // This must be a named local so that it lives until the return expression has been evaluated,
  // covering both loading and running. An unnamed temporary would be destroyed before the program
  // ran.
  coreml::mil::RewritesSetting setting(rewrites);
  return out(run(w, inputs), "y");
}

// Computes each value from its index instead of adding the step repeatedly, so rounding does not
// build up along the vector.
std::vector<float> iota(std::size_t n, float first = 1.0f, float step = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = first + step * static_cast<float>(k);
  return v;
}

// A square matrix in row-major order with `diagonal` at k · n + k. Multiplying by it scales the
// input and nothing else, so expected values can be found by hand.
std::vector<float> identity(std::int64_t n, float diagonal = 1.0f) {
  std::vector<float> v(static_cast<std::size_t>(n * n), 0.0f);
  for (std::int64_t k = 0; k < n; ++k) v[static_cast<std::size_t>(k * n + k)] = diagonal;
  return v;
}

double sigmoidOf(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Declares an operation's output type explicitly. The cases below use it where a change of rank or
// size is the very thing under test.
mlmodel::Out shaped(Shape shape) { return {DataType::float32, std::move(shape)}; }

// softmax(q · kᵀ [· scale] + mask) · v written out step by step, declared shapes included.
Var attention(MilWriter& w, Var q, Var k, Var v, std::optional<Var> mask, Shape scores,
              Shape masked, Shape result, std::optional<Var> scale = std::nullopt,
              Shape scaled = {}) {
  auto s =
      w.op("matmul", {{"x", q}, {"y", k}, {"transpose_y", MilWriter::b(true)}}, shaped(scores));
  // `scaled` must be given along with `scale`, because its default is the shape of a scalar.
  if (scale) s = w.op("mul", {{"x", s}, {"y", *scale}}, shaped(scaled));
  if (mask) s = w.op("add", {{"x", s}, {"y", *mask}}, shaped(masked));
  // The softmax is declared with `masked` even when there is no mask, so callers then pass the
  // shape the scores have after any scaling.
  auto p = w.op("softmax", {{"x", s}, {"axis", MilWriter::i(-1)}}, shaped(masked));
  return w.op("matmul", {{"x", p}, {"y", v}}, shaped(result));
}

std::vector<RewriteCase> rewriteCases() {
  std::vector<RewriteCase> cases;
  // A: an addend made after the product, with the chain going on past the addition.
  cases.push_back({"unrolled recurrent cell: the addend's product comes later",
                   [](MilWriter& w) {
                     auto x = w.input("x", DataType::float32, {1, 4});
                     auto h = w.input("h", DataType::float32, {1, 4});
                     auto wt = w.constant(identity(4), {4, 4});
                     auto b = w.constant({100, 100, 100, 100}, {4});
                     auto gx = w.op("linear", {{"x", x}, {"weight", wt}, {"bias", b}});
                     // This product is made after `gx` but is added to it. A fused step placed
                     // where `gx` stands would read `gh` before it exists. The first value is 1 +
                     // 100 + 10 + 100 = 211, with the constant counted twice: as the bias and in
                     // the last addition.
                     auto gh = w.op("matmul", {{"x", h}, {"y", wt}});
                     auto gxh = w.op("add", {{"x", gx}, {"y", gh}});
                     w.output("y", w.op("add", {{"x", gxh}, {"y", b}}));
                   },
                   {{"x", floats({1, 4}, {1, 2, 3, 4})}, {"h", floats({1, 4}, {10, 20, 30, 40})}},
                   {211, 222, 233, 244}});
  {
    // The recurrent cell as a converter unrolls it: both products' sums, then the gates.
    const std::int64_t I = 6, H = 4;
    // The weights have 4 · H = 16 rows, four blocks of H, one block for each of the four values
    // the cell splits off.
    auto wih = wave(static_cast<std::size_t>(4 * H * I), 0.2f, 0.5f);
    auto whh = wave(static_cast<std::size_t>(4 * H * H), 0.7f, 0.5f);
    auto bih = wave(static_cast<std::size_t>(4 * H), 1.1f, 0.3f);
    auto bhh = wave(static_cast<std::size_t>(4 * H), 1.9f, 0.3f);
    auto xv = wave(static_cast<std::size_t>(I), 0.4f), hv = wave(static_cast<std::size_t>(H), 2.2f);
    auto cv = wave(static_cast<std::size_t>(H), 3.1f);
    std::vector<double> gate(static_cast<std::size_t>(4 * H));
    for (std::int64_t g = 0; g < 4 * H; ++g) {
      // Each of the 16 sums takes both biases and both products, matching the linear, matmul and
      // two additions in the program.
      double sum = double(bih[g]) + bhh[g];
      for (std::int64_t k = 0; k < I; ++k) sum += double(wih[g * I + k]) * xv[k];
      for (std::int64_t k = 0; k < H; ++k) sum += double(whh[g * H + k]) * hv[k];
      gate[g] = sum;
    }
    std::vector<float> want;
    for (std::int64_t k = 0; k < H; ++k) {
      // The blocks must be read in the order in which the split hands them out: rows 0 to 3 are i,
      // 4 to 7 are f, 8 to 11 are g and 12 to 15 are o. The third goes through tanh, the others
      // through sigmoid.
      const double i = sigmoidOf(gate[k]), f = sigmoidOf(gate[H + k]);
      const double g = std::tanh(gate[2 * H + k]), o = sigmoidOf(gate[3 * H + k]);
      want.push_back(static_cast<float>(o * std::tanh(f * cv[k] + i * g)));
    }
    // The builder runs after this block has ended, so it captures the weight vectors by value;
    // references to them would dangle.
    cases.push_back(
        {"unrolled recurrent cell with its gates",
         [=](MilWriter& w) {
           auto x = w.input("x", DataType::float32, {1, I});
           auto h = w.input("h", DataType::float32, {1, H});
           auto c = w.input("c", DataType::float32, {1, H});
           auto gx = w.op("linear", {{"x", x},
                                     {"weight", w.constant(wih, {4 * H, I})},
                                     {"bias", w.constant(bih, {4 * H})}});
           auto gh = w.op(
               "matmul",
               {{"x", h}, {"y", w.constant(whh, {4 * H, H})}, {"transpose_y", MilWriter::b(true)}});
           auto gxh = w.op("add", {{"x", gx}, {"y", gh}});
           auto g = w.op("add", {{"x", gxh}, {"y", w.constant(bhh, {4 * H})}});
           // Cuts the {1, 16} sum along its last axis into four parts of {1, 4}.
           auto parts = w.ops(
               "split", {{"x", g}, {"axis", MilWriter::i(-1)}, {"num_splits", MilWriter::i(4)}}, 4);
           auto ig = w.op("sigmoid", {{"x", parts[0]}});
           auto fg = w.op("sigmoid", {{"x", parts[1]}});
           auto gg = w.op("tanh", {{"x", parts[2]}});
           auto og = w.op("sigmoid", {{"x", parts[3]}});
           auto c2 = w.op("add", {{"x", w.op("mul", {{"x", fg}, {"y", c}})},
                                  {"y", w.op("mul", {{"x", ig}, {"y", gg}})}});
           w.output("y", w.op("mul", {{"x", og}, {"y", w.op("tanh", {{"x", c2}})}}));
         },
         {{"x", floats({1, I}, xv)}, {"h", floats({1, H}, hv)}, {"c", floats({1, H}, cv)}},
         want});
  }
  cases.push_back(
      {"two products added, then relu and a scale",
       [](MilWriter& w) {
         auto x = w.input("x", DataType::float32, {1, 4});
         auto a = w.op("linear", {{"x", x}, {"weight", w.constant(identity(4), {4, 4})}});
         // A diagonal of -2, 1, -2, 1. Added to the plain copy of x it gives -1, 4, -3, 8; relu
         // makes that 0, 4, 0, 8, and halving gives the expected 0, 2, 0, 4. The negative sums
         // matter: applying relu to one product before the addition would give other values.
         std::vector<float> d = {-2, 0, 0, 0, 0, 1, 0, 0, 0, 0, -2, 0, 0, 0, 0, 1};
         auto h = w.op("linear", {{"x", x}, {"weight", w.constant(d, {4, 4})}});
         auto s = w.op("add", {{"x", h}, {"y", a}});
         auto t = w.op("relu", {{"x", s}});
         w.output("y", w.op("mul", {{"x", t}, {"y", MilWriter::f(0.5)}}));
       },
       {{"x", floats({1, 4}, {1, 2, 3, 4})}},
       {0, 2, 0, 4}});
  cases.push_back(
      {"two products over many rows added, the second first in the program",
       [](MilWriter& w) {
         auto x = w.input("x", DataType::float32, {12, 6});
         // Here 3x is made first but is the second operand, so program order and operand order
         // disagree. The sum is 2x: an input of -3 gives -6, then 0 after relu and 0.5 after
         // sigmoid.
         auto h = w.op("matmul", {{"x", x}, {"y", w.constant(identity(6, 3), {6, 6})}});
         auto a = w.op("matmul", {{"x", x}, {"y", w.constant(identity(6, -1), {6, 6})}});
         auto s = w.op("add", {{"x", a}, {"y", h}});
         w.output("y", w.op("sigmoid", {{"x", w.op("relu", {{"x", s}})}}));
       },
       {{"x", floats({12, 6}, iota(72, -3.0f, 0.1f))}},
       {}});
  cases.push_back({"two convolutions added, then relu",
                   [](MilWriter& w) {
                     auto x = w.input("x", DataType::float32, {1, 3, 20});
                     // Each call takes its own phase, so the two convolutions have different
                     // weights and using one of them twice would change the sum.
                     auto conv = [&](float phase) {
                       return w.op("conv",
                                   {{"x", x},
                                    {"weight", w.constant(wave(36, phase, 0.5f), {4, 3, 3})},
                                    {"pad_type", MilWriter::s("same")}});
                     };
                     auto a = conv(0.1f);
                     auto h = conv(0.9f);
                     w.output("y", w.op("relu", {{"x", w.op("add", {{"x", a}, {"y", h}})}}));
                   },
                   {{"x", floats({1, 3, 20}, wave(60, 0.3f))}},
                   {}});
  // B: silu and the sigmoid gelu in one product's chain, next to each other or with an
  // addition between, in either order.
  for (bool between : {false, true}) {
    for (bool siluFirst : {true, false}) {
      // The two layouts differ in size as well: 64 by 17 values with the activations adjacent, 12
      // by 8 with the addition between them.
      const std::int64_t R = between ? 12 : 64, C = between ? 8 : 17;
      // Must match the constant 0.25 that the builder adds, as the expected values are computed
      // from this one.
      const double added = between ? 0.25 : 0.0;
      std::vector<float> xs = iota(static_cast<std::size_t>(R * C), -4.0f, 8.0f / (R * C)), want;
      for (float v : xs) {
        // Both activations have the form v · sigmoid(c · v), with c = 1 for silu and 1.702 for the
        // gelu, so using one constant for both gives wrong numbers. With silu first and the
        // addition, v = 2 gives about 1.762, then 2.012, and finally about 1.948.
        double a = siluFirst ? v * sigmoidOf(v) : v * sigmoidOf(1.702 * v);
        a += added;
        want.push_back(static_cast<float>(siluFirst ? a * sigmoidOf(1.702 * a) : a * sigmoidOf(a)));
      }
      cases.push_back(
          {siluFirst ? "silu then the sigmoid gelu" : "the sigmoid gelu then silu",
           [siluFirst, between, R, C](MilWriter& w) {
             auto x = w.input("x", DataType::float32, {R, C});
             auto p = w.op("matmul", {{"x", x}, {"y", w.constant(identity(C), {C, C})}});
             auto gelu = [&](Var v) {
               return w.op("gelu", {{"x", v}, {"mode", MilWriter::s("SIGMOID_APPROXIMATION")}});
             };
             auto silu = [&](Var v) { return w.op("silu", {{"x", v}}); };
             p = siluFirst ? silu(p) : gelu(p);
             if (between) p = w.op("add", {{"x", p}, {"y", MilWriter::f(0.25)}});
             w.output("y", siluFirst ? gelu(p) : silu(p));
           },
           {{"x", floats({R, C}, xs)}},
           want});
    }
  }
  // C: a batch of matrices times a vector, then one value per row.
  cases.push_back({"batched matrices times a vector, plus a value per row",
                   [](MilWriter& w) {
                     auto x = w.input("x", DataType::float32, {2, 2, 3});
                     // The vector picks the first column and the product drops that axis: rows
                     // starting 1, 4, 7, 10 give {{1, 4}, {7, 10}}. The addend {100, 200} then
                     // runs along the rows of each matrix, giving 101, 204, 107, 210.
                     auto p = w.op("matmul", {{"x", x}, {"y", w.constant({1, 0, 0}, {3})}});
                     w.output("y", w.op("add", {{"x", p}, {"y", w.constant({100, 200}, {2})}}));
                   },
                   {{"x", floats({2, 2, 3}, iota(12))}},
                   {101, 204, 107, 210}});
  // D: attention over a vector query, or a vector of values. Keys of zeros weigh every
  // position alike.
  cases.push_back({"attention with a vector query",
                   [](MilWriter& w) {
                     // With equal weights of 1/3 the result is the mean of the value rows, (1 + 3
                     // + 5) / 3 = 3 and (2 + 4 + 6) / 3 = 4. The query has no row axis, so neither
                     // do the scores {3} or the result {2}.
                     auto q = w.input("q", DataType::float32, {4});
                     auto k = w.constant(std::vector<float>(12, 0.0f), {3, 4});
                     auto v = w.constant({1, 2, 3, 4, 5, 6}, {3, 2});
                     w.output("y", attention(w, q, k, v, std::nullopt, {3}, {3}, {2},
                                             w.constant({0.5f}, {}), {3}));
                   },
                   {{"q", floats({4}, {1, 2, 3, 4})}},
                   {3, 4}});
  cases.push_back({"attention with a vector of values",
                   [](MilWriter& w) {
                     auto q = w.input("q", DataType::float32, {2, 4});
                     auto k = w.constant(std::vector<float>(12, 0.0f), {3, 4});
                     // A vector of values leaves one number per query row: (1 + 2 + 6) / 3 = 3,
                     // twice, with shape {2}.
                     auto v = w.constant({1, 2, 6}, {3});
                     w.output("y", attention(w, q, k, v, std::nullopt, {2, 3}, {2, 3}, {2}));
                   },
                   {{"q", floats({2, 4}, iota(8))}},
                   {3, 3}});
  // E: a mask with more rows, or more columns, than the scores.
  cases.push_back({"a mask that gives the scores more rows",
                   [](MilWriter& w) {
                     auto q = w.input("q", DataType::float32, {1, 4});
                     auto k = w.constant(std::vector<float>(8, 0.0f), {2, 4});
                     auto v = w.constant({1, 2, 3, 4, 5, 6}, {2, 3});
                     // The scores have one row and the mask two, so the masked scores have two. An
                     // entry of -1e4 beside a 0 gets a weight that underflows to 0, so each row
                     // selects one value row: the first gives 1, 2, 3 and the second 4, 5, 6.
                     auto m = w.constant({0, -1e4f, -1e4f, 0}, {2, 2});
                     w.output("y", attention(w, q, k, v, m, {1, 2}, {2, 2}, {2, 3}));
                   },
                   {{"q", floats({1, 4}, {1, 2, 3, 4})}},
                   {1, 2, 3, 4, 5, 6}});
  cases.push_back({"a mask that gives the scores more columns",
                   [](MilWriter& w) {
                     auto q = w.input("q", DataType::float32, {2, 4});
                     auto k = w.constant(std::vector<float>(4, 0.0f), {1, 4});
                     auto v = w.constant({1, 2, 3, 4, 5, 6}, {3, 2});
                     // One key gives one column of scores, which the mask widens to three, so the
                     // values need three rows. The zeros at the first and last position select
                     // rows 1, 2 and 5, 6.
                     auto m = w.constant({0, -1e4f, -1e4f, -1e4f, -1e4f, 0}, {2, 3});
                     w.output("y", attention(w, q, k, v, m, {2, 1}, {2, 3}, {2, 2}));
                   },
                   {{"q", floats({2, 4}, iota(8))}},
                   {1, 2, 5, 6}});
  // F: a one-value factor of higher rank broadcasts its operand to that rank.
  cases.push_back({"linear times a [1, 1, 1] factor",
                   [](MilWriter& w) {
                     auto x = w.input("x", DataType::float32, {2, 3});
                     auto p =
                         w.op("linear", {{"x", x}, {"weight", w.constant(identity(3), {3, 3})}},
                              shaped({2, 3}));
                     // The six numbers are simply doubled; what changes is the rank, from {2, 3}
                     // to {1, 2, 3}. A rewrite that folds the factor into the product must still
                     // yield the higher rank.
                     w.output("y", w.op("mul", {{"x", p}, {"y", w.constant({2}, {1, 1, 1})}},
                                        shaped({1, 2, 3})));
                   },
                   {{"x", floats({2, 3}, iota(6))}},
                   {2, 4, 6, 8, 10, 12}});
  cases.push_back({"matmul divided by a [1, 1, 1] divisor",
                   [](MilWriter& w) {
                     auto x = w.input("x", DataType::float32, {2, 3});
                     auto p = w.op("matmul", {{"x", x}, {"y", w.constant(identity(3), {3, 3})}},
                                   shaped({2, 3}));
                     w.output("y", w.op("real_div", {{"x", p}, {"y", w.constant({4}, {1, 1, 1})}},
                                        shaped({1, 2, 3})));
                   },
                   {{"x", floats({2, 3}, iota(6))}},
                   {0.25f, 0.5f, 0.75f, 1, 1.25f, 1.5f}});
  cases.push_back({"attention scaled by a [1, 1, 1] factor",
                   [](MilWriter& w) {
                     auto q = w.input("q", DataType::float32, {2, 4});
                     auto k = w.constant(std::vector<float>(8, 0.0f), {2, 4});
                     auto v = w.constant({1, 2, 3, 5, 6, 7}, {2, 3});
                     // The scale raises the rank of the scores before the softmax, and the result
                     // carries it on as {1, 2, 3}. Zero keys give weights of one half, so each row
                     // is the mean of 1, 2, 3 and 5, 6, 7.
                     w.output("y", attention(w, q, k, v, std::nullopt, {2, 2}, {1, 2, 2}, {1, 2, 3},
                                             w.constant({0.5f}, {1, 1, 1}), {1, 2, 2}));
                   },
                   {{"q", floats({2, 4}, iota(8))}},
                   {3, 4, 5, 3, 4, 5}});
  return cases;
}

}  // namespace

TEST(FusionTest, RewrittenProgramsComputeWhatTheySay) {
  for (const auto& c : rewriteCases()) {
    SCOPED_TRACE(c.name);
    MilWriter w;
    c.build(w);
    std::vector<float> rewritten, plain;
    // An exception from either run is recorded as a failure of this case, and the loop goes on, so
    // one program that will not load or run does not hide the results of the cases after it.
    try {
      plain = runY(w, c.inputs, false);
      rewritten = runY(w, c.inputs, true);
    } catch (const coreml::MLModelError& e) {
      ADD_FAILURE() << e.description();
      continue;
    }
    expectNear(rewritten, plain, 1e-5f);
    // The hand-computed values catch an error that both runs share, which comparing them with each
    // other cannot show.
    if (!c.want.empty()) expectNear(rewritten, c.want, 1e-5f);
  }
}
