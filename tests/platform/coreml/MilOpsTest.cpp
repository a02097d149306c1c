// Operations checked against values computed independently (numpy, or by hand).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "ModelTestSupport.h"
#include "coreml/CpuThreads.h"
#include "coreml/MLModelError.h"

using namespace coreml_test;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using mlmodel::Args;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;

namespace {

// One small model: inputs with values, then whatever the test adds, then one output.
struct Graph {
  MilWriter w;
  // Values to feed the model, keyed by the names under which in and inInts declare them in the
  // writer; run needs the two to agree.
  std::map<std::string, std::shared_ptr<MLMultiArray>> inputs;

  // Declares the input and stores its values in one step. Half precision selects a half-precision
  // array and every other type a float32 one, so integer inputs go through inInts.
  Var in(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& v,
         DataType type = DataType::float32) {
    auto arrayType =
        type == DataType::float16 ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
    inputs[name] = floats(shape, v, arrayType);
    return w.input(name, type, shape);
  }
  Var inInts(const std::string& name, std::vector<std::int64_t> shape,
             const std::vector<std::int32_t>& v) {
    inputs[name] = ints(shape, v);
    return w.input(name, DataType::int32, shape);
  }
  // Ends the graph: it names y as the output "out", then loads and runs the model. Call it once,
  // after any further outputs have been added to w.
  std::shared_ptr<MLMultiArray> eval(const Var& y) {
    w.output("out", y);
    auto r = run(w, inputs);
    return r->featureValue("out")->multiArrayValue();
  }
  // Flattens the result in row-major order, for tests that have no interest in its shape or type.
  std::vector<float> values(const Var& y) { return eval(y)->toFloats(); }
};

using Shape = std::vector<std::int64_t>;

}  // namespace

TEST(MilOpsTest, ArithmeticBroadcastsLikeNumpy) {
  struct Case {
    const char* op;
    Shape xs, ys;
    std::vector<float> x, y, want;
    Shape outShape;
  } cases[] = {
      {"add", {2, 3}, {3}, {1, 2, 3, 4, 5, 6}, {10, 20, 30}, {11, 22, 33, 14, 25, 36}, {2, 3}},
      {"sub", {2, 1}, {3}, {1, 2}, {1, 2, 3}, {0, -1, -2, 1, 0, -1}, {2, 3}},
      {"mul",
       {2, 1, 2},
       {1, 3, 1},
       {1, 2, 3, 4},
       {1, 10, 100},
       {1, 2, 10, 20, 100, 200, 3, 4, 30, 40, 300, 400},
       {2, 3, 2}},
      {"real_div", {3}, {}, {1, 2, 3}, {4}, {0.25f, 0.5f, 0.75f}, {3}},
      {"pow", {3}, {3}, {2, 4, 9}, {3, 0.5f, -1}, {8, 2, 1.0f / 9}, {3}},
      {"maximum", {1, 3}, {2, 1}, {1, 5, 3}, {2, 4}, {2, 5, 3, 4, 5, 4}, {2, 3}},
      {"minimum", {3}, {3}, {1, -5, 3}, {2, -4, -3}, {1, -5, -3}, {3}},
  };
  for (const auto& c : cases) {
    Graph g;
    auto x = g.in("x", c.xs.empty() ? Shape{1} : c.xs, c.x);
    // An empty shape stands for a scalar, which is written as a rank-0 constant instead of an
    // input. In the real_div case, 4 divides each of the three elements.
    Var y = c.ys.empty() ? g.w.constant(c.y, {}) : g.in("y", c.ys, c.y);
    auto out = g.eval(g.w.op(c.op, {{"x", x}, {"y", y}}));
    // The shape is checked apart from the values because a flat list cannot tell {2, 3} from {3,
    // 2}. For mul, {2, 1, 2} and {1, 3, 1} stretch each other to {2, 3, 2}.
    EXPECT_EQ(out->shape(), c.outShape) << c.op;
    expectNear(out->toFloats(), c.want);
  }
}

TEST(MilOpsTest, IntegerArithmeticAndComparisonsWithSelect) {
  Graph g;
  // The signs are mixed on purpose: floor division rounds towards minus infinity, so -7 by 2 gives
  // -4 and not -3, and the remainder takes the sign of the divisor.
  auto a = g.inInts("a", {4}, {7, -7, 3, 0});
  auto b = g.w.constantInts({2, 2, -2, 5}, {4});
  auto q = g.w.op("floor_div", {{"x", a}, {"y", b}});
  auto m = g.w.op("mod", {{"x", a}, {"y", b}});
  // Packs quotient and remainder into one number, q + 100 · m, so a single output checks both: 7
  // by 2 gives 3 + 100 = 103.
  auto sum = g.w.op(
      "add", {{"x", q}, {"y", g.w.op("mul", {{"x", m}, {"y", g.w.constantInts({100}, {})}})}});
  auto gt = g.w.op("greater", {{"x", a}, {"y", g.w.constantInts({0}, {})}});
  // Only 7 and 3 are above zero, so the first and third elements keep their sums and the others
  // become -1.
  auto sel = g.w.op("select", {{"cond", gt}, {"a", sum}, {"b", g.w.constantInts({-1}, {})}});
  // floor_div: 3, -4, -2, 0; mod: 1, 1, -1, 0 → 103, 96, -102, 0; select on a > 0.
  auto out = g.eval(sel);
  // Integer inputs must give an integer result; a float array holding the same numbers would pass
  // the value check alone.
  EXPECT_EQ(out->dataType(), MLMultiArrayDataType::int32);
  expectNear(out->toFloats(), {103, -1, -102, -1});
}

TEST(MilOpsTest, ComparisonsProduceBooleansAcrossBroadcast) {
  for (auto [op, want] : std::vector<std::pair<const char*, std::vector<float>>>{
           {"equal", {0, 1, 0, 0, 0, 1}},
           {"not_equal", {1, 0, 1, 1, 1, 0}},
           {"less", {1, 0, 0, 0, 0, 0}},
           {"less_equal", {1, 1, 0, 0, 0, 1}},
           {"greater", {0, 0, 1, 1, 1, 0}},
           {"greater_equal", {0, 1, 1, 1, 1, 1}}}) {
    Graph g;
    auto x = g.in("x", {2, 3}, {1, 2, 3, 4, 5, 6});
    // Against 1 to 6 these values give one less, two equal and three greater, so each operator
    // meets all three outcomes and no two operators share an expected list.
    auto y = g.w.constant({2, 2, 2, 0, 0, 6}, {2, 3});
    auto b = g.w.op(op, {{"x", x}, {"y", y}});
    // The comparison yields booleans, cast here to floats so that they can be read back as 0 and
    // 1.
    expectNear(g.values(g.w.op("cast", {{"x", b}, {"dtype", MilWriter::s("fp32")}})), want);
  }
}

// The vectorised activations over enough values for whole vectors and a remainder, from
// far negative to far positive, against their definitions in double precision.
TEST(MilOpsTest, ActivationsOverLongArraysMatchTheirDefinitions) {
  // An odd count leaves a remainder for any vector width that is a power of two above one: 203 is
  // 25 vectors of eight and three values over.
  const std::int64_t n = 203;
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    // A straight ramp from -60 to 60 with a small ripple, so neighbouring values are not evenly
    // spaced.
    v[k] = static_cast<float>(-60.0 + 120.0 * k / (n - 1) + 0.3 * std::sin(1.7 * k));
  }
  v[7] = 0.549f;  // either side of where tanh changes formula
  v[8] = 0.551f;
  // A tiny negative value, where a formula that subtracts nearly equal numbers would lose its
  // digits.
  v[9] = -1e-4f;
  // Declared before the table because two of its lambdas hold it by reference and are called in
  // the loop below.
  auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  struct Case {
    const char* op;
    Args extra;
    std::function<double(double)> want;
  } cases[] = {
      {"sigmoid", {}, sigmoid},
      {"tanh", {}, [](double x) { return std::tanh(x); }},
      {"silu", {}, [&](double x) { return x * sigmoid(x); }},
      {"exp", {}, [](double x) { return std::exp(x); }},
      {"gelu",
       {{"mode", MilWriter::s("TANH_APPROXIMATION")}},
       [](double x) {
         return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
       }},
      {"gelu",
       {{"mode", MilWriter::s("SIGMOID_APPROXIMATION")}},
       [&](double x) { return x * sigmoid(1.702 * x); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    std::vector<float> want;
    // The reference is worked out in double and rounded once at the end, so the tolerance is left
    // almost wholly for the operation under test.
    for (float x : v) want.push_back(static_cast<float>(c.want(x)));
    Graph g;
    Args args = {{"x", g.in("x", {n}, v)}};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    expectNear(g.values(g.w.op(c.op, args)), want, 1e-5f);
  }
  // Softmax over rows of the same length.
  std::vector<float> rows;
  // The two rows slope in opposite directions, so the largest value lies near the end of the first
  // and near the start of the second.
  for (float x : v) rows.push_back(x / 8);
  for (float x : v) rows.push_back(-x / 5);
  std::vector<float> want;
  for (int r = 0; r < 2; ++r) {
    const float* row = rows.data() + r * n;
    // Subtracting the largest value leaves the softmax unchanged and keeps every exponent at or
    // below zero, so no term exceeds 1 and the sum cannot overflow.
    const double top = *std::max_element(row, row + n);
    double sum = 0;
    for (std::int64_t k = 0; k < n; ++k) sum += std::exp(row[k] - top);
    for (std::int64_t k = 0; k < n; ++k)
      want.push_back(static_cast<float>(std::exp(row[k] - top) / sum));
  }
  Graph g;
  // Both rows go through as one {2, n} tensor; want holds them one after the other, each
  // normalised by its own sum.
  expectNear(
      g.values(g.w.op("softmax", {{"x", g.in("x", {2, n}, rows)}, {"axis", MilWriter::i(-1)}})),
      want, 1e-5f);
}

TEST(MilOpsTest, Activations) {
  // Two negative values, zero and two positive ones reach both branches of relu and leaky_relu and
  // both limits of the clip to [-1, 1].
  std::vector<float> v = {-2, -0.5f, 0, 1, 3};
  struct Case {
    const char* op;
    Args extra;
    std::vector<float> want;
  } cases[] = {
      {"relu", {}, {0, 0, 0, 1, 3}},
      {"sigmoid", {}, {0.1192029f, 0.3775407f, 0.5f, 0.7310586f, 0.9525741f}},
      {"tanh", {}, {-0.9640276f, -0.4621172f, 0, 0.7615942f, 0.9950548f}},
      {"silu", {}, {-0.2384058f, -0.1887703f, 0, 0.7310586f, 2.857722f}},
      {"gelu", {}, {-0.04550026f, -0.1542688f, 0, 0.8413447f, 2.99595f}},
      {"gelu",
       {{"mode", MilWriter::s("TANH_APPROXIMATION")}},
       {-0.04540231f, -0.154286f, 0, 0.841192f, 2.996363f}},
      {"leaky_relu", {{"alpha", MilWriter::f(0.1)}}, {-0.2f, -0.05f, 0, 1, 3}},
      {"clip", {{"alpha", MilWriter::f(-1)}, {"beta", MilWriter::f(1)}}, {-1, -0.5f, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    Graph g;
    Args args = {{"x", g.in("x", {5}, v)}};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The tolerance is fine enough to tell the gelu modes apart: at 1 the default gives 0.8413447
    // and the tanh form 0.841192, a gap of about 1.5e-4.
    expectNear(g.values(g.w.op(c.op, args)), c.want, 1e-5f);
  }
}

TEST(MilOpsTest, SoftmaxAndLayerNormOnNegativeAndLeadingAxes) {
  std::vector<float> a = {1, 2, 3, 4, 5, 6.5f};
  {
    Graph g;
    // Axis -1 is the last one, so each row sums to 1. The 6.5 breaks the even spacing; with a 6
    // there, both rows would give the same result.
    expectNear(
        g.values(g.w.op("softmax", {{"x", g.in("x", {2, 3}, a)}, {"axis", MilWriter::i(-1)}})),
        {0.09003057f, 0.2447285f, 0.665241f, 0.06289001f, 0.1709528f, 0.7661572f});
  }
  {
    Graph g;
    // Along axis 0 each column sums to 1. The first two columns differ by 3 and share their
    // results; the third differs by 3.5.
    expectNear(
        g.values(g.w.op("softmax", {{"x", g.in("x", {2, 3}, a)}, {"axis", MilWriter::i(0)}})),
        {0.04742587f, 0.04742587f, 0.02931223f, 0.9525741f, 0.9525741f, 0.9706878f});
  }
  {
    Graph g;
    // Row 0 has mean 2 and variance 2/3, so it normalises to -1.2247, 0, 1.2247. Scaling by gamma
    // and adding beta then gives -1.2247, 2 · 0 + 1 = 1 and 0.5 · 1.2247 - 1 = -0.3876.
    auto y = g.w.op("layer_norm", {{"x", g.in("x", {2, 3}, a)},
                                   {"axes", MilWriter::ints({-1})},
                                   {"gamma", g.w.constant({1, 2, 0.5f}, {3})},
                                   {"beta", g.w.constant({0, 1, -1}, {3})},
                                   {"epsilon", MilWriter::f(1e-5)}});
    expectNear(g.values(y), {-1.224736f, 1, -0.3876322f, -1.135545f, 0.6755587f, -0.3511174f},
               1e-4f);
  }
}

TEST(MilOpsTest, MatmulTransposesAndBatches) {
  {
    // [2,2,3] x [2,3]^T (transpose_y) with a broadcast weight.
    Graph g;
    auto x = g.in("x", {2, 2, 3}, {1, 2, 3, 4, 5, 6, 0, 1, 0, 1, 0, 0});
    // Its rows become columns under transpose_y: one adds the first and third elements, the other
    // picks the second. Row (1, 2, 3) gives 1 + 3 = 4 and 2.
    auto y = g.w.constant({1, 0, 1, 0, 1, 0}, {2, 3});
    auto out = g.eval(g.w.op("matmul", {{"x", x}, {"y", y}, {"transpose_y", MilWriter::b(true)}}));
    EXPECT_EQ(out->shape(), (Shape{2, 2, 2}));
    expectNear(out->toFloats(), {4, 2, 10, 5, 0, 1, 1, 0});
  }
  {
    // transpose_x with batch broadcasting [2,1,3,2]^T x [3,3,1] → [2,3,2,1].
    Graph g;
    auto x = g.in("x", {2, 1, 3, 2}, {1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6});
    // Three unit column vectors. The transposed x times the j-th of them is row j of x, so the
    // expected output is x itself in its original order.
    auto y = g.in("y", {3, 3, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    auto out = g.eval(g.w.op("matmul", {{"x", x}, {"y", y}, {"transpose_x", MilWriter::b(true)}}));
    // Batch dimensions (2, 1) and (3) broadcast to (2, 3); the product of a 2×3 by a 3×1 matrix
    // adds the final (2, 1).
    EXPECT_EQ(out->shape(), (Shape{2, 3, 2, 1}));
    expectNear(out->toFloats(), {1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6});
  }
  {
    // Vector times matrix.
    Graph g;
    // A rank-1 left operand acts as a single row, and that extra dimension is dropped from the
    // result, hence shape {3}. The first element is 1·1 + 2·4 = 9.
    auto out = g.eval(g.w.op("matmul", {{"x", g.in("x", {2}, {1, 2})},
                                        {"y", g.w.constant({1, 2, 3, 4, 5, 6}, {2, 3})}}));
    EXPECT_EQ(out->shape(), (Shape{3}));
    expectNear(out->toFloats(), {9, 12, 15});
  }
  {
    Graph g;
    auto x = g.in("x", {2, 3}, {1, 2, 3, 4, 5, 6});
    // The inner dimensions, 3 and 2, do not match. Building, loading and running all happen inside
    // the macro, so the error may come from any of these stages.
    EXPECT_THROW(g.eval(g.w.op("matmul", {{"x", x}, {"y", g.w.constant({1, 2, 3, 4}, {2, 2})}})),
                 coreml::MLModelError);
  }
}

// Transposes large enough to be split over the team, each part starting mid-tensor, against
// the definition; on one thread and on four.
TEST(MilOpsTest, LargeTransposesMatchTheDefinition) {
  const Shape shape = {3, 70, 2500};
  // The first moves the last axis to the front, the second swaps the last two, and the third
  // leaves the last axis alone, so whole rows of 2500 stay contiguous.
  const std::vector<std::vector<std::int64_t>> perms = {{2, 0, 1}, {0, 2, 1}, {1, 0, 2}};
  std::vector<float> v(3 * 70 * 2500);
  // Each element holds its own offset, so a misplaced one shows where it came from. The largest,
  // 524999, is below 2^24 and therefore exact in a float.
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<float>(k);
  // The thread count outlives the test that sets it, so the present value is kept in order to be
  // put back after the loops.
  const int setting = coreml::cpuThreadCount();
  for (int threads : {1, 4}) {
    coreml::setCpuThreadCount(threads);
    for (const auto& perm : perms) {
      SCOPED_TRACE(std::to_string(threads) + " threads, perm " + std::to_string(perm[0]) +
                   std::to_string(perm[1]) + std::to_string(perm[2]));
      Graph g;
      auto out = g.eval(
          g.w.op("transpose", {{"x", g.in("x", shape, v)}, {"perm", MilWriter::ints(perm)}}));
      // Output axis d takes the length of input axis perm[d]: {2, 0, 1} turns {3, 70, 2500} into
      // {2500, 3, 70}.
      const Shape outShape = {shape[perm[0]], shape[perm[1]], shape[perm[2]]};
      ASSERT_EQ(out->shape(), outShape);
      // Row-major steps of the input: 175000, 2500 and 1 elements.
      const std::int64_t strides[3] = {shape[1] * shape[2], shape[2], 1};
      std::vector<float> want;
      for (std::int64_t i = 0; i < outShape[0]; ++i) {
        for (std::int64_t j = 0; j < outShape[1]; ++j) {
          for (std::int64_t k = 0; k < outShape[2]; ++k) {
            // A step along output axis d is a step along input axis perm[d]. For {2, 0, 1} the
            // offset is i + 175000 · j + 2500 · k.
            want.push_back(v[i * strides[perm[0]] + j * strides[perm[1]] + k * strides[perm[2]]]);
          }
        }
      }
      // Compared exactly, with no tolerance, since a transpose moves values without computing on
      // them.
      EXPECT_EQ(out->toFloats(), want);
    }
  }
  coreml::setCpuThreadCount(setting);
}

// Layer and batch normalisation over tensors large enough to be split over the team, against
// the definition, on one thread and on four.
TEST(MilOpsTest, LargeNormalisationsMatchTheDefinition) {
  // These sizes give 300000 elements for the layer norm and 576192 for the batch norm. The odd
  // plane length leaves a remainder after whole vectors.
  const std::int64_t rows = 300, width = 1000, images = 12, channels = 12, plane = 4001;
  std::vector<float> x(static_cast<std::size_t>(rows * width));
  // The factor cycles through 1 to 7, so the amplitude varies within a row instead of following a
  // plain sine.
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::sin(0.37f * k) * (1.0f + k % 7);
  std::vector<float> gamma(width), beta(width);
  // Every column has its own scale and shift, so a part of the work that read gamma or beta from
  // the wrong position would give wrong values.
  for (std::int64_t k = 0; k < width; ++k) {
    gamma[k] = 1.0f + 0.001f * k;
    beta[k] = 0.5f - 0.002f * k;
  }
  std::vector<float> wantLayer;
  for (std::int64_t r = 0; r < rows; ++r) {
    // Accumulated in double, with the squared deviations divided by width and not width - 1, as
    // the operation defines its variance.
    double mean = 0, var = 0;
    for (std::int64_t k = 0; k < width; ++k) mean += x[r * width + k];
    mean /= width;
    for (std::int64_t k = 0; k < width; ++k) var += std::pow(x[r * width + k] - mean, 2);
    var /= width;
    for (std::int64_t k = 0; k < width; ++k) {
      wantLayer.push_back(static_cast<float>(
          (x[r * width + k] - mean) / std::sqrt(var + 1e-5) * gamma[k] + beta[k]));
    }
  }
  std::vector<float> planes(static_cast<std::size_t>(images * channels * plane)), wantBatch;
  for (std::size_t k = 0; k < planes.size(); ++k) planes[k] = std::cos(0.11f * k);
  // One entry for each of the 12 channels, all variances positive; the small variance of 0.1
  // magnifies its channel about threefold.
  const std::vector<float> mean = {0.1f, -0.2f, 0.3f, 0, 0.5f, -1, 2, 0, 0, 1, -3, 0.25f},
                           var = {1, 2, 0.5f, 4, 1, 3, 1, 1, 2, 0.1f, 5, 1};
  for (std::int64_t n = 0; n < images; ++n) {
    for (std::int64_t c = 0; c < channels; ++c) {
      for (std::int64_t k = 0; k < plane; ++k) {
        // The channel index is the middle one: an element of image n and channel c sits at (n ·
        // channels + c) · plane + k, and mean and variance depend on c alone.
        wantBatch.push_back(static_cast<float>((planes[(n * channels + c) * plane + k] - mean[c]) /
                                               std::sqrt(var[c] + 1e-5)));
      }
    }
  }
  const int setting = coreml::cpuThreadCount();
  for (int threads : {1, 4}) {
    coreml::setCpuThreadCount(threads);
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Graph layer;
    // No epsilon is passed, so this relies on the operation's default matching the 1e-5 used in
    // the reference; the same holds for the batch norm below.
    expectNear(layer.values(layer.w.op("layer_norm", {{"x", layer.in("x", {rows, width}, x)},
                                                      {"axes", MilWriter::ints({-1})},
                                                      {"gamma", layer.w.constant(gamma, {width})},
                                                      {"beta", layer.w.constant(beta, {width})}})),
               wantLayer, 2e-5f);
    Graph batch;
    // Without gamma and beta the result is the plain normalised value, which is what wantBatch
    // holds.
    expectNear(batch.values(batch.w.op("batch_norm",
                                       {{"x", batch.in("x", {images, channels, plane}, planes)},
                                        {"mean", batch.w.constant(mean, {channels})},
                                        {"variance", batch.w.constant(var, {channels})}})),
               wantBatch);
  }
  // Puts back the count found on entry, so that later tests do not run on four threads because of
  // this one.
  coreml::setCpuThreadCount(setting);
}

TEST(MilOpsTest, ShapeOperations) {
  std::vector<float> v = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Builds one operation on a {2, 3, 2} input whose elements equal their own offsets, so each
  // expected list below can be read as the input offsets in output order.
  auto check = [&](const std::function<Var(Graph&, Var)>& build, Shape wantShape,
                   std::vector<float> want) {
    Graph g;
    auto out = g.eval(build(g, g.in("x", {2, 3, 2}, v)));
    EXPECT_EQ(out->shape(), wantShape);
    expectNear(out->toFloats(), want);
  };
  // The -1 is worked out from the element count: 12 / 3 = 4. The order of the elements does not
  // change.
  check(
      [](Graph& g, Var x) {
        return g.w.op("reshape", {{"x", x}, {"shape", MilWriter::ints({3, -1})}});
      },
      {3, 4}, v);
  // A negative axis counts from the end, so -2 means axis 1 and the permutation is {2, 0, 1}. The
  // old last axis comes first: all the even offsets, then all the odd ones.
  check(
      [](Graph& g, Var x) {
        return g.w.op("transpose", {{"x", x}, {"perm", MilWriter::ints({2, 0, -2})}});
      },
      {2, 2, 3}, {0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11});
  // Here -1 refers to the rank after the insertion, which puts the new axis behind the last one.
  check(
      [](Graph& g, Var x) {
        return g.w.op("expand_dims", {{"x", x}, {"axes", MilWriter::ints({-1})}});
      },
      {2, 3, 2, 1}, v);
  // Squeeze undoes the expansion, so both shape and values must come back as they were.
  check(
      [](Graph& g, Var x) {
        auto e = g.w.op("expand_dims", {{"x", x}, {"axes", MilWriter::ints({0})}});
        return g.w.op("squeeze", {{"x", e}, {"axes", MilWriter::ints({0})}});
      },
      {2, 3, 2}, v);
  // Joining along the last axis interleaves the operands pair by pair: 0, 1 from the first, then
  // 0, 1 from the second.
  check(
      [](Graph& g, Var x) {
        return g.w.op("concat", {{"values", MilWriter::list({x, x})}, {"axis", MilWriter::i(-1)}});
      },
      {2, 3, 4}, {0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9, 8, 9, 10, 11, 10, 11});
  // On axis 1 the begin of -1 means index 2. Stepping by -2 reaches 0, which the exclusive end
  // shuts out, so only row 2 remains, with offsets 4, 5 and 10, 11.
  check(
      [](Graph& g, Var x) {
        return g.w.op("slice_by_index", {{"x", x},
                                         {"begin", MilWriter::ints({0, -1, 0})},
                                         {"end", MilWriter::ints({2, 0, 2})},
                                         {"stride", MilWriter::ints({1, -2, 1})}});
      },
      {2, 1, 2}, {4, 5, 10, 11});
  // Axes marked in squeeze_mask are taken at their begin index and dropped from the shape. This
  // reads x[1, :, 1], and a missing stride counts as 1.
  check(
      [](Graph& g, Var x) {
        return g.w.op("slice_by_index", {{"x", x},
                                         {"begin", MilWriter::ints({1, 0, 1})},
                                         {"end", MilWriter::ints({2, 3, 2})},
                                         {"squeeze_mask", MilWriter::ints({1, 0, 1})}});
      },
      {3}, {7, 9, 11});
  // A size of -1 runs from begin to the end of the axis. The slice keeps both blocks, rows 1 and
  // 2, and the first element of each row.
  check(
      [](Graph& g, Var x) {
        return g.w.op("slice_by_size", {{"x", x},
                                        {"begin", MilWriter::ints({0, 1, 0})},
                                        {"size", MilWriter::ints({-1, 2, 1})}});
      },
      {2, 2, 1}, {2, 4, 8, 10});
  // Index -1 is the last row, so each block gives row 2 and then row 0.
  check(
      [](Graph& g, Var x) {
        return g.w.op(
            "gather",
            {{"x", x}, {"indices", g.w.constantInts({-1, 0}, {2})}, {"axis", MilWriter::i(1)}});
      },
      {2, 2, 2}, {4, 5, 0, 1, 10, 11, 6, 7});
  // Unlike gather, each output element has its own index: output [0, 0, 0] reads x[0, 1, 0] = 2
  // and output [1, 0, 1] reads x[1, 1, 1] = 9.
  check(
      [](Graph& g, Var x) {
        return g.w.op("gather_along_axis", {{"x", x},
                                            {"indices", g.w.constantInts({1, 0, 0, 1}, {2, 1, 2})},
                                            {"axis", MilWriter::i(1)}});
      },
      {2, 1, 2}, {2, 1, 6, 9});
  // Repeating the last axis twice gives the same result as joining x to itself in the concat case
  // above.
  check(
      [](Graph& g, Var x) {
        return g.w.op("tile", {{"x", x}, {"reps", MilWriter::ints({1, 1, 2})}});
      },
      {2, 3, 4}, {0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9, 8, 9, 10, 11, 10, 11});
  {
    Graph g;
    auto x = g.in("x", {1, 3}, {1, 2, 3});
    // The concat stacks two copies of (1, 2, 3), and the split cuts the columns into widths 1 and
    // 2, so the first part is the column of ones.
    auto outs = g.w.ops(
        "split",
        {{"x", g.w.op("concat", {{"values", MilWriter::list({x, x})}, {"axis", MilWriter::i(0)}})},
         {"split_sizes", MilWriter::ints({1, 2})},
         {"axis", MilWriter::i(-1)}},
        2);
    // The second part becomes an output too. This has to come before eval, which adds the first
    // part and runs the model.
    g.w.output("b", outs[1]);
    auto out = g.eval(outs[0]);
    EXPECT_EQ(out->shape(), (Shape{2, 1}));
    expectNear(out->toFloats(), {1, 1});
  }
}

TEST(MilOpsTest, PadModes) {
  struct Case {
    const char* mode;
    std::vector<float> want;
  } cases[] = {
      {"constant", {9, 1, 2, 3, 9, 9}},
      {"reflect", {2, 1, 2, 3, 2, 1}},
      {"replicate", {1, 1, 2, 3, 3, 3}},
  };
  for (const auto& c : cases) {
    Graph g;
    // The pair pads the last axis by one element in front and two behind. Reflect mirrors around
    // the edge without repeating it (2 before 1, then 2, 1 after 3), while replicate repeats the
    // edge value.
    auto y = g.w.op("pad", {{"x", g.in("x", {1, 3}, {1, 2, 3})},
                            {"pad", MilWriter::ints({1, 2})},
                            {"mode", MilWriter::s(c.mode)},
                            {"constant_val", MilWriter::f(9)}});
    expectNear(g.values(y), c.want);
  }
}

// Padding of several axes, each mode, float and integer values, against the definition:
// each output element reads the input at its index mapped back axis by axis.
TEST(MilOpsTest, PadModesOnSeveralAxesMatchTheDefinition) {
  struct Case {
    // In the first case axis 1 gets one before and two after, and axis 2 gets none before and
    // three after, so {2, 3, 5} grows to {2, 6, 8}.
    Shape x;
    std::vector<std::int64_t> pad;  // pairs for the last axes
  } cases[] = {{{2, 3, 5}, {1, 2, 0, 3}},
               {{3, 4, 2}, {2, 1, 3, 0, 1, 1}},
               {{1, 1, 7}, {0, 64}},
               {{4, 1}, {3, 0}},
               {{2, 2, 3}, {0, 0, 1, 1, 2, 2}}};
  for (const char* mode : {"constant", "reflect", "replicate"}) {
    for (const auto& c : cases) {
      const bool reflect = std::string(mode) == "reflect";
      const std::size_t padded = c.pad.size() / 2, rank = c.x.size();
      // Reflection leaves out the edge element, so an axis of length d can supply at most d - 1
      // padded values on a side. The cases that pad 7 by 64 and 1 by 3 are therefore left out for
      // this mode.
      bool fits = true;
      for (std::size_t k = 0; k < padded; ++k) {
        const std::int64_t d = c.x[rank - padded + k];
        fits &= !reflect || (c.pad[2 * k] < d && c.pad[2 * k + 1] < d);
      }
      if (!fits) continue;
      // The values are whole numbers, so one reference serves both element types.
      for (bool integer : {false, true}) {
        SCOPED_TRACE(std::string(mode) + (integer ? ", int" : ", float") + ", pads " +
                     std::to_string(c.pad.size()));
        std::int64_t count = 1;
        for (auto d : c.x) count *= d;
        std::vector<float> xv(static_cast<std::size_t>(count));
        // Values run 1, 4, 7 and so on, all positive, so none can be mistaken for the padding
        // value of -5.
        for (std::size_t k = 0; k < xv.size(); ++k) xv[k] = static_cast<float>(k * 3 + 1);
        Graph g;
        Var x = integer ? g.inInts("x", c.x, std::vector<std::int32_t>(xv.begin(), xv.end()))
                        : g.in("x", c.x, xv);
        auto out = g.eval(g.w.op("pad", {{"x", x},
                                         {"pad", MilWriter::ints(c.pad)},
                                         {"mode", MilWriter::s(mode)},
                                         {"constant_val", MilWriter::f(-5)}}));
        Shape outShape = c.x;
        // Padding in front of each axis, zero for the leading axes that the pad list does not
        // reach. Subtracting it turns an output index into an input index.
        std::vector<std::int64_t> before(rank, 0);
        for (std::size_t k = 0; k < padded; ++k) {
          before[rank - padded + k] = c.pad[2 * k];
          outShape[rank - padded + k] += c.pad[2 * k] + c.pad[2 * k + 1];
        }
        ASSERT_EQ(out->shape(), outShape);
        std::vector<float> want;
        // The current output index, advanced in row-major order alongside n so that want fills in
        // the same order as the flattened result.
        std::vector<std::int64_t> at(rank, 0);
        for (std::int64_t n = 0; n < out->count(); ++n) {
          std::int64_t offset = 0;
          bool inside = true;
          for (std::size_t k = 0; k < rank; ++k) {
            std::int64_t i = at[k] - before[k];
            const std::int64_t d = c.x[k];
            if (i < 0 || i >= d) {
              if (std::string(mode) == "constant") inside = false;
              // With d = 5, reflect maps -1 to 1 and 5 to 3. The other modes clamp to the nearest
              // edge; for constant this just keeps the offset in range, as the element is not
              // read.
              i = reflect ? (i < 0 ? -i : 2 * (d - 1) - i) : std::clamp<std::int64_t>(i, 0, d - 1);
            }
            // Builds the row-major offset one axis at a time, multiplying by the axis length
            // before adding the index.
            offset = offset * d + i;
          }
          want.push_back(inside ? xv[static_cast<std::size_t>(offset)] : -5.0f);
          // Advances like an odometer: the last axis moves first, and an axis that reaches its
          // length returns to 0 and carries into the one before. The test precedes the decrement
          // because k is unsigned.
          for (std::size_t k = rank; k-- > 0;) {
            if (++at[k] < outShape[k]) break;
            at[k] = 0;
          }
        }
        expectNear(out->toFloats(), want);
      }
    }
  }
}

TEST(MilOpsTest, ReductionsAndArgmax) {
  std::vector<float> v = {1, 5, 3, 4, 2, 6};
  // Applies one reduction to the rows (1, 5, 3) and (4, 2, 6), with any further arguments placed
  // after x.
  auto red = [&](const char* op, Args extra) {
    Graph g;
    Args args = {{"x", g.in("x", {2, 3}, v)}};
    args.insert(args.end(), extra.begin(), extra.end());
    return g.eval(g.w.op(op, args));
  };
  expectNear(red("reduce_sum", {{"axes", MilWriter::ints({-1})}})->toFloats(), {9, 12});
  // Averaging over axis 0 takes the columns, such as (1 + 4) / 2 = 2.5. With keep_dims the reduced
  // axis stays, with length 1.
  auto kept =
      red("reduce_mean", {{"axes", MilWriter::ints({0})}, {"keep_dims", MilWriter::b(true)}});
  EXPECT_EQ(kept->shape(), (Shape{1, 3}));
  expectNear(kept->toFloats(), {2.5f, 3.5f, 4.5f});
  // With no axes given, the reduction covers the whole tensor and leaves a single maximum.
  expectNear(red("reduce_max", {})->toFloats(), {6});
  // Gives positions, not values, and as integers: 5 is at index 1 of the first row and 6 at index
  // 2 of the second.
  auto arg = red("reduce_argmax", {{"axis", MilWriter::i(-1)}});
  EXPECT_EQ(arg->dataType(), MLMultiArrayDataType::int32);
  expectNear(arg->toFloats(), {1, 2});
}

TEST(MilOpsTest, CastRoundsThroughHalfAndTruncatesToInt) {
  Graph g;
  // Halves between 1 and 2 are 2^-10 apart, so the first value rounds down to 1.0009765625. The
  // last exceeds 65504, the largest finite half, and becomes infinite.
  auto x = g.in("x", {4}, {1.0009765625f + 1e-4f, -2.7f, 3.9f, 100000});
  g.w.output("i", g.w.op("cast", {{"x", x}, {"dtype", MilWriter::s("int32")}}));
  g.w.output("h", g.w.op("cast", {{"x", x}, {"dtype", MilWriter::s("fp16")}}));
  // Runs the model directly because eval handles a single output and this graph has two.
  auto r = run(g.w, g.inputs);
  // Conversion to int drops the fraction, moving towards zero: -2.7 becomes -2, where rounding
  // would give -3.
  expectNear(out(r, "i"), {1, -2, 3, 100000});
  auto h = r->featureValue("h")->multiArrayValue();
  EXPECT_EQ(h->dataType(), MLMultiArrayDataType::float16);
  // Compared exactly, since 1.0009765625 can be represented in both half and double precision.
  EXPECT_EQ(h->number(0), 1.0009765625);
  EXPECT_TRUE(std::isinf(h->number(3)));
}

TEST(MilOpsTest, Conv1dSamePaddingWithDilationAndBias) {
  Graph g;
  auto x = g.in("x", {1, 2, 5}, {-1, -0.5f, 0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f});
  // Laid out as output channel, input channel, kernel position.
  auto w = g.w.constant({-0.5f, -0.25f, 0, 0.25f, 0.5f, -0.5f, -0.25f, 0, 0.25f, 0.5f, -0.5f,
                         -0.25f, 0, 0.25f, 0.5f, -0.5f, -0.25f, 0},
                        {3, 2, 3});
  // With dilation 2 the three taps span five positions, so "same" pads two zeros on each side and
  // keeps length 5. The first output is 0.25 from channel 0, 0.75 - 1.25 from channel 1 and 0.1 of
  // bias: -0.15.
  auto y = g.w.op("conv", {{"x", x},
                           {"weight", w},
                           {"bias", g.w.constant({0.1f, -0.2f, 0.3f}, {3})},
                           {"pad_type", MilWriter::s("same")},
                           {"dilations", MilWriter::ints({2})}});
  auto out = g.eval(y);
  EXPECT_EQ(out->shape(), (Shape{1, 3, 5}));
  expectNear(out->toFloats(),
             {-0.15f, -0.275f, 0.475f, 2.225f, 2.225f, -1.575f, -1.825f, -1.075f, -0.575f, -0.7f,
              -0.325f, -0.07499999f, -0.575f, -1.325f, -1.575f},
             1e-5f);
}

TEST(MilOpsTest, GroupedStridedConv1dAndConv2dCustomPad) {
  {
    Graph g;
    std::vector<float> xv(24), wv(8);
    for (int k = 0; k < 24; ++k) xv[k] = std::sin(static_cast<float>(k));
    for (int k = 0; k < 8; ++k) wv[k] = std::cos(static_cast<float>(k));
    // Two groups split the four input channels, so each filter has two input channels and sees
    // just its own pair. Kernel 2 and stride 2 without padding give (6 - 2) / 2 + 1 = 3 positions.
    auto y = g.w.op("conv", {{"x", g.in("x", {1, 4, 6}, xv)},
                             {"weight", g.w.constant(wv, {2, 2, 2})},
                             {"strides", MilWriter::ints({2})},
                             {"groups", MilWriter::i(2)},
                             {"pad_type", MilWriter::s("valid")}});
    auto out = g.eval(y);
    EXPECT_EQ(out->shape(), (Shape{1, 2, 3}));
    expectNear(out->toFloats(),
               {-0.07948522f, 0.1658324f, -0.05853598f, -0.1381699f, 1.044297f, -0.7309921f},
               1e-4f);
  }
  {
    Graph g;
    std::vector<float> xv(16);
    for (int k = 0; k < 16; ++k) xv[k] = static_cast<float>(k);
    // The pads come in pairs per axis: one row above and none below, no column on the left and one
    // on the right. Both axes grow to 5 and shrink to 3. At the top right the zero column leaves
    // nothing to subtract: 2·2 + 6 = 10.
    auto y = g.w.op("conv", {{"x", g.in("x", {1, 1, 4, 4}, xv)},
                             {"weight", g.w.constant({1, 0, -1, 2, 0, -2, 1, 0, -1}, {1, 1, 3, 3})},
                             {"pad_type", MilWriter::s("custom")},
                             {"pad", MilWriter::ints({1, 0, 0, 1})}});
    auto out = g.eval(y);
    EXPECT_EQ(out->shape(), (Shape{1, 1, 3, 3}));
    expectNear(out->toFloats(), {-6, -6, 10, -8, -8, 24, -8, -8, 40});
  }
}

TEST(MilOpsTest, ConvTransposeUpsamples) {
  Graph g;
  // Each input element adds a scaled copy of its channel's kernel, starting at twice its index,
  // giving length (3 - 1) · 2 + 3 = 7. Copies overlap at position 2: channel 0 adds -1 + 2,
  // channel 1 adds -0.25 + 1, together 1.75.
  auto y =
      g.w.op("conv_transpose", {{"x", g.in("x", {1, 2, 3}, {1, 2, 3, -1, 0.5f, 2})},
                                {"weight", g.w.constant({1, 0.5f, -1, 2, 1, 0.25f}, {2, 1, 3})},
                                {"strides", MilWriter::ints({2})},
                                {"pad_type", MilWriter::s("valid")}});
  auto out = g.eval(y);
  EXPECT_EQ(out->shape(), (Shape{1, 1, 7}));
  expectNear(out->toFloats(), {-1, -0.5f, 1.75f, 1.5f, 5.125f, 3.5f, -2.5f});
}

TEST(MilOpsTest, BatchNormPerChannel) {
  Graph g;
  // Channel 0 gives (2 - 1) / sqrt(4) · 2 + 0 = 1 for its second value; channel 1 gives 4 - 3 + 10
  // = 11. An epsilon of zero keeps these results whole.
  auto y = g.w.op("batch_norm", {{"x", g.in("x", {1, 2, 2}, {1, 2, 3, 4})},
                                 {"mean", g.w.constant({1, 3}, {2})},
                                 {"variance", g.w.constant({4, 1}, {2})},
                                 {"gamma", g.w.constant({2, 1}, {2})},
                                 {"beta", g.w.constant({0, 10}, {2})},
                                 {"epsilon", MilWriter::f(0)}});
  expectNear(g.values(y), {0, 1, 10, 11});
}

// Weights are laid out input, forget, output, cell: a reference written the same way must
// agree, and one in the "i f g o" order must not.
TEST(MilOpsTest, LstmGateOrderIsInputForgetOutputCell) {
  Graph g;
  // Three steps of one row with two features.
  auto x = g.in("x", {3, 1, 2},
                {0.6597738f, 0.3153044f, 0.3655978f, 0.6401515f, -0.1428542f, 0.5174109f});
  // Eight rows are four gates times two cells, so each gate owns two consecutive rows; whh and
  // bias follow the same split.
  auto wih = g.w.constant({-0.8287017f, -0.526379f, 0.602549f, 0.1643241f, -0.8117427f, -0.1337461f,
                           -0.0418974f, -0.6805221f, 0.4691543f, -0.772656f, -0.2175436f,
                           0.03348036f, -0.138744f, 0.1735971f, 0.4756756f, 0.9125345f},
                          {8, 2});
  auto whh = g.w.constant({-0.4315977f, 0.2970944f, 0.392432f, -0.4145585f, -0.9970198f, 0.9469206f,
                           -0.4031976f, -0.372028f, 0.7834221f, 0.1703259f, -0.05738067f, 0.546554f,
                           -0.939308f, 0.4139302f, -0.2515123f, -0.8182946f},
                          {8, 2});
  auto bias = g.w.constant({0.3210001f, 0.8629277f, -0.5856177f, 0.2601804f, -0.4036738f,
                            0.4835134f, 0.4443296f, -0.5625691f},
                           {8});
  auto outs = g.w.ops("lstm",
                      {{"x", x},
                       {"initial_h", g.w.constant({0.1f, -0.2f}, {1, 2})},
                       {"initial_c", g.w.constant({0.3f, 0.05f}, {1, 2})},
                       {"weight_ih", wih},
                       {"weight_hh", whh},
                       {"bias", bias},
                       {"output_sequence", MilWriter::b(true)},
                       {"direction", MilWriter::s("forward")}},
                      3, Out{DataType::float32, std::nullopt});
  g.w.output("h", outs[1]);
  g.w.output("c", outs[2]);
  g.w.output("seq", outs[0]);
  auto r = run(g.w, g.inputs);
  // The sequence holds the hidden state after each step, so its last two values must equal the
  // final "h" checked next.
  expectNear(out(r, "seq"),
             {0.06059281f, 0.09270803f, 0.07689481f, 0.093402f, 0.1029553f, -0.0663073f}, 1e-5f);
  expectNear(out(r, "h"), {0.1029553f, -0.0663073f}, 1e-5f);
  expectNear(out(r, "c"), {0.343715f, -0.1038583f}, 1e-5f);
}

// Larger cells against a direct double-precision recurrence: the usual activations (the
// vectorised cell, with one and several rows per step) and a hard-sigmoid gate (the general
// cell), widths that are not multiples of a vector.
TEST(MilOpsTest, LstmMatchesTheDirectRecurrence) {
  struct Case {
    // Steps, rows per step, input features and cells.
    std::int64_t T, B, I, H;
    const char* recurrent;
  } cases[] = {{1, 1, 128, 128, "sigmoid"},
               {3, 2, 5, 12, "sigmoid"},
               {2, 9, 7, 3, "sigmoid"},
               {2, 1, 6, 5, "sigmoid_hard"}};
  // Makes repeatable, uneven values within ±scale. Each tensor below has its own phase, so
  // swapping two of them would change the result.
  auto wave = [](std::size_t n, float phase, float scale) {
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = scale * std::sin(0.61f * k + phase);
    return v;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.T) + " steps, " + std::to_string(c.B) + " rows, " +
                 std::to_string(c.H) + " cells, " + c.recurrent);
    const std::int64_t T = c.T, B = c.B, I = c.I, H = c.H;
    auto xv = wave(T * B * I, 0.1f, 1.0f), wih = wave(4 * H * I, 0.7f, 0.3f),
         whh = wave(4 * H * H, 1.9f, 0.3f), bias = wave(4 * H, 2.3f, 0.5f),
         h0 = wave(B * H, 0.4f, 0.5f), c0 = wave(B * H, 1.2f, 0.5f);
    Graph g;
    auto outs = g.w.ops("lstm",
                        {{"x", g.in("x", {T, B, I}, xv)},
                         {"initial_h", g.w.constant(h0, {B, H})},
                         {"initial_c", g.w.constant(c0, {B, H})},
                         {"weight_ih", g.w.constant(wih, {4 * H, I})},
                         {"weight_hh", g.w.constant(whh, {4 * H, H})},
                         {"bias", g.w.constant(bias, {4 * H})},
                         {"recurrent_activation", MilWriter::s(c.recurrent)},
                         {"output_sequence", MilWriter::b(true)},
                         {"direction", MilWriter::s("forward")}},
                        3, Out{DataType::float32, std::nullopt});
    g.w.output("seq", outs[0]);
    g.w.output("c", outs[2]);
    auto r = run(g.w, g.inputs);
    const bool hard = std::string(c.recurrent) == "sigmoid_hard";
    // Applies to the input, forget and output gates. The hard form is a straight line clipped to
    // [0, 1]: it gives 0.5 at zero and reaches 1 at 2.5.
    auto gate = [&](double v) {
      return hard ? std::min(std::max(0.2 * v + 0.5, 0.0), 1.0) : 1.0 / (1.0 + std::exp(-v));
    };
    // The state is carried in double from step to step, so the reference does not gather
    // single-precision error.
    std::vector<double> h(h0.begin(), h0.end()), cell(c0.begin(), c0.end());
    std::vector<float> wantSeq;
    for (std::int64_t t = 0; t < T; ++t) {
      // New hidden values are gathered apart, because every cell of this step must still read the
      // hidden state of the step before.
      std::vector<double> next(h.size());
      for (std::int64_t b = 0; b < B; ++b) {
        for (std::int64_t k = 0; k < H; ++k) {
          double pre[4];
          for (int q = 0; q < 4; ++q) {
            // Finds cell k within the block of gate q: with 12 cells, the forget gate (q = 1) of
            // cell 3 uses row 15.
            const std::int64_t row = q * H + k;
            double v = bias[row];
            for (std::int64_t i = 0; i < I; ++i) v += wih[row * I + i] * xv[(t * B + b) * I + i];
            for (std::int64_t j = 0; j < H; ++j) v += whh[row * H + j] * h[b * H + j];
            pre[q] = v;
          }
          double& cv = cell[b * H + k];
          // The cell state can be updated in place, since it depends on no other cell's state. The
          // next line needs the updated value, so the order matters.
          cv = gate(pre[1]) * cv + gate(pre[0]) * std::tanh(pre[3]);
          next[b * H + k] = gate(pre[2]) * std::tanh(cv);
        }
      }
      h = next;
      for (double v : h) wantSeq.push_back(static_cast<float>(v));
    }
    // Values are ordered by step, then row, then cell, the order in which the loops above append
    // them.
    expectNear(out(r, "seq"), wantSeq, 1e-5f);
    expectNear(out(r, "c"), std::vector<float>(cell.begin(), cell.end()), 1e-5f);
  }
}

TEST(MilOpsTest, ConstexprDequantisation) {
  {
    // int8 affine: (q - zero_point) * scale per output channel (axis 0).
    Graph g;
    // Row 0 uses zero point 0 and scale 0.5, so -128 becomes -64 and 127 becomes 63.5. Row 1 uses
    // 10 and 2, so 30 becomes (30 - 10) · 2 = 40.
    auto q = g.w.constantInts({-128, 0, 127, 10, 20, 30}, {2, 3}, DataType::int8);
    auto w = g.w.op("constexpr_affine_dequantize",
                    {{"quantized_data", q},
                     {"zero_point", g.w.constantInts({0, 10}, {2}, DataType::int8)},
                     {"scale", g.w.constant({0.5f, 2}, {2})},
                     {"axis", MilWriter::i(0)}});
    // Adding the weight to an input of zeros makes the dequantised values themselves the model's
    // output.
    auto y = g.w.op("add", {{"x", g.in("x", {2, 3}, {0, 0, 0, 0, 0, 0})}, {"y", w}});
    expectNear(g.values(y), {-64, 0, 63.5f, 0, 20, 40});
  }
  {
    // 2-bit palette, packed four indices a byte, least significant bits first.
    Graph g;
    auto lut = g.w.constant({-1, 0, 0.5f, 2}, {4});
    // Read from the low end, the first byte holds indices 0, 1, 2, 3 and the second starts with 1,
    // which selects the palette's 0. The shape of five elements says where to stop; the remaining
    // bits are padding.
    auto idx = g.w.constantInts({0b11100100, 0b00000001}, {2}, DataType::uint8);
    auto w = g.w.op("constexpr_lut_to_dense",
                    {{"lut", lut}, {"indices", idx}, {"shape", MilWriter::ints({5})}});
    auto y = g.w.op("add", {{"x", g.in("x", {5}, {0, 0, 0, 0, 0})}, {"y", w}});
    expectNear(g.values(y), {-1, 0, 0.5f, 2, 0});
  }
}

// The vectorised exp, sigmoid and tanh stay within single-precision accuracy everywhere.
TEST(MilOpsTest, TranscendentalsMatchTheLibraryAcrossTheRange) {
  std::vector<float> v;
  // Roughly 4400 points, closely spaced, so each stretch of the range is sampled.
  for (float t = -30.0f; t <= 30.0f; t += 0.0137f) v.push_back(t);
  // Adds points the sweep may miss: zero and its near neighbours, both sides of 0.55, and
  // magnitudes far beyond 30.
  for (float t : {0.0f, 1e-7f, -1e-7f, 0.5499f, 0.5501f, 9.0f, 88.0f, -87.0f, -100.0f, 100.0f})
    v.push_back(t);
  auto n = static_cast<std::int64_t>(v.size());
  Graph g;
  auto x = g.in("x", {n}, v);
  g.w.output("sig", g.w.op("sigmoid", {{"x", x}}));
  g.w.output("tanh", g.w.op("tanh", {{"x", x}}));
  // Inputs are capped at 80 because exp(100) is beyond the largest float. The reference below
  // applies the same cap.
  g.w.output("exp",
             g.w.op("exp", {{"x", g.w.op("minimum", {{"x", x}, {"y", g.w.constant({80}, {})}})}}));
  auto r = run(g.w, g.inputs);
  auto sig = out(r, "sig"), th = out(r, "tanh"), ex = out(r, "exp");
  for (std::size_t k = 0; k < v.size(); ++k) {
    double s = 1.0 / (1.0 + std::exp(-static_cast<double>(v[k])));
    double t = std::tanh(static_cast<double>(v[k]));
    double e = std::exp(std::min(static_cast<double>(v[k]), 80.0));
    // An absolute part covers results near zero and a relative part those near 1, so the widest
    // allowance is 1.3e-6.
    EXPECT_NEAR(sig[k], s, 3e-7 + 1e-6 * s) << v[k];
    EXPECT_NEAR(th[k], t, 3e-7 + 1e-6 * std::fabs(t)) << v[k];
    // Relative error alone would be too strict for exp(-100), about 4e-44, which is below the
    // normal float range; the tiny absolute term also accepts a result of zero there.
    EXPECT_NEAR(ex[k], e, 3e-7 * e + 1e-37) << v[k];
  }
}

TEST(MilOpsTest, TopkArgsortCumsumAndUpsample) {
  Graph g;
  // The first row holds 1 twice, which makes the order of equal elements visible in the argsort
  // below.
  auto x = g.in("x", {2, 4}, {3, 1, 4, 1, 5, 9, 2, 6});
  // Returns the values and then their positions, largest first: 4 and 3 at indices 2 and 0 in the
  // first row, 9 and 6 at 1 and 3 in the second.
  auto tk = g.w.ops("topk", {{"x", x}, {"k", MilWriter::i(2)}, {"axis", MilWriter::i(-1)}}, 2);
  g.w.output("vals", tk[0]);
  // Passed through identity so that the positions leave the model under an explicit int32 type.
  g.w.output("idx", g.w.op("identity", {{"x", tk[1]}}, {DataType::int32, std::nullopt}));
  g.w.output(
      "order",
      g.w.op("argsort", {{"x", x}, {"axis", MilWriter::i(-1)}, {"ascending", MilWriter::b(true)}},
             {DataType::int32, std::nullopt}));
  g.w.output(
      "cum",
      g.w.op("cumsum", {{"x", x}, {"axis", MilWriter::i(1)}, {"exclusive", MilWriter::b(true)}}));
  // Upsampling works on the last two axes as height and width, so each row of x becomes a channel
  // of height 1.
  auto r4 = g.w.op("reshape", {{"x", x}, {"shape", MilWriter::ints({1, 2, 1, 4})}});
  g.w.output("up", g.w.op("upsample_nearest_neighbor", {{"x", r4},
                                                        {"scale_factor_height", MilWriter::f(2)},
                                                        {"scale_factor_width", MilWriter::f(1)}}));
  auto r = run(g.w, g.inputs);
  expectNear(out(r, "vals"), {4, 3, 9, 6});
  expectNear(out(r, "idx"), {2, 0, 1, 3});
  // Equal values keep their original order: the two ones of the first row come out as 1, 3.
  expectNear(out(r, "order"), {1, 3, 0, 2, 2, 0, 3, 1});
  expectNear(out(r, "cum"), {0, 3, 4, 8, 0, 5, 14, 16});
  auto up = r->featureValue("up")->multiArrayValue();
  // Only the height doubles, so each channel's single row appears twice.
  EXPECT_EQ(up->shape(), (Shape{1, 2, 2, 4}));
  expectNear(up->toFloats(), {3, 1, 4, 1, 3, 1, 4, 1, 5, 9, 2, 6, 5, 9, 2, 6});
}

TEST(MilOpsTest, DepthwiseConvMatchesPerChannelFilters) {
  Graph g;
  auto x = g.in("x", {1, 2, 4}, {1, 2, 3, 4, 10, 20, 30, 40});
  // As many groups as channels gives each channel a three-tap filter of its own, and "same" adds
  // one zero at each end. The first output of channel 1 is 0.5 · (0 + 10) + 1 = 6.
  auto y = g.w.op("conv", {{"x", x},
                           {"weight", g.w.constant({1, 0, -1, 0.5f, 0.5f, 0}, {2, 1, 3})},
                           {"groups", MilWriter::i(2)},
                           {"pad_type", MilWriter::s("same")},
                           {"bias", g.w.constant({0, 1}, {2})}});
  // Channel 0: [0-2, 1-3, 2-4, 3-0]; channel 1: 0.5·(left + centre) + 1.
  expectNear(g.values(y), {-2, -2, -2, 3, 6, 16, 26, 36});
}
