// Neural-network operations checked against numpy: each table of cases runs once through
// mil_nn_reference.py (seeded random tensors, the same values on both sides) and each case
// through a small model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "ModelTestSupport.h"
#include "coreml/Float16.h"
#include "coreml/MLModelError.h"

using namespace coreml_test;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using mlmodel::Args;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Value;
using mlmodel::Var;
using nlohmann::json;

namespace {

using Shape = std::vector<std::int64_t>;

// A tensor of a case. Kinds: "input" (fp32 model input), "fp16" (fp16 model input), "const"
// (fp32 constant), "bool" (boolean constant), "int" (int32 constant). Names "values#0",
// "values#1" form the list argument "values".
struct TensorSpec {
  // The operation's argument name. The model input itself is called by position, through
  // inputName, so a name holding '#' never becomes an input name.
  std::string name;
  Shape shape;
  std::string kind = "input";
  // The helpers below fill these fields by position, so their order matters. Given values are used
  // as they are, and the range is then ignored.
  std::vector<float> values = {};  // random in [lo, hi] when empty
  float lo = -2, hi = 2;
};

// One operation to check. The same params object serves twice: as arguments of the operation in
// the model and as the request to the reference script, so its keys must be valid argument names.
struct Case {
  std::string op;
  std::string ref;  // the reference function of the script
  std::vector<TensorSpec> tensors;
  json params = json::object();
  int outputs = 1;
};

// Draws from the generator in tensor order, so the order of a case's tensors is part of its data.
// Given values consume no draws.
std::vector<float> valuesOf(const TensorSpec& t, std::mt19937& rng) {
  if (!t.values.empty()) return t.values;
  std::int64_t n = 1;
  for (auto d : t.shape) n *= d;
  std::uniform_real_distribution<float> dist(t.lo, t.hi);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (auto& x : v) x = dist(rng);
  if (t.kind == "fp16") {
    // Rounded here and not later, so that numpy computes from the same values the model's half
    // input can hold.
    for (auto& x : v) x = coreml::halfToFloat(coreml::floatToHalf(x));
  }
  return v;
}

// "t0", "t1", … (appended piecewise: GCC 12 warns falsely on "t" + std::to_string(j)).
std::string inputName(std::size_t j) {
  std::string name = "t";
  name += std::to_string(j);
  return name;
}

// Picks the model type from the JSON type, so the spelling of a number in a case matters: 2
// becomes an integer argument and 2.0 a float one.
Value paramValue(const json& v) {
  if (v.is_boolean()) return MilWriter::b(v.get<bool>());
  if (v.is_number_integer()) return MilWriter::i(v.get<std::int64_t>());
  if (v.is_number_float()) return MilWriter::f(v.get<double>());
  if (v.is_string()) return MilWriter::s(v.get<std::string>());
  bool allInts = true;
  // One fractional entry turns the whole list into floats. An empty list counts as integers.
  for (const auto& e : v) allInts &= e.is_number_integer();
  if (allInts) return MilWriter::ints(v.get<std::vector<std::int64_t>>());
  return MilWriter::floats(v.get<std::vector<float>>());
}

// Sends the requests to the script in one process and returns one result per request. On failure
// it records the error and returns an empty array, which the caller detects by its size.
json runNumpy(const json& cases) {
  TempDir dir;
  const auto in = dir.path() / "cases.json", out = dir.path() / "results.json";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before Python opens it.
  std::ofstream(in) << cases.dump();
  // The single quotes keep paths that contain spaces as one shell argument.
  const std::string command = "/usr/bin/python3 '" DROVAN_SOURCE_DIR
                              "/tests/platform/coreml/mil_nn_reference.py' '" +
                              in.string() + "' '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "the numpy reference failed: " << command;
    return json::array();
  }
  return json::parse(std::ifstream(out));
}

// Runs every case through the runtime and compares each output with numpy's.
void expectMatchesNumpy(const std::vector<Case>& cases) {
  json request = json::array();
  // Indexed by case, then tensor. The values are kept from the first pass, so the model in the
  // second pass sees what numpy saw without drawing again.
  std::vector<std::vector<std::vector<float>>> data(cases.size());
  for (std::size_t c = 0; c < cases.size(); ++c) {
    // Seeded by position in the table, so a case gives the same data on each run. Inserting a case
    // shifts the seeds of those after it, which can matter for comparisons close to the tolerance.
    std::mt19937 rng(static_cast<unsigned>(1234 + c));
    json tensors = json::array();
    for (const auto& t : cases[c].tensors) {
      data[c].push_back(valuesOf(t, rng));
      tensors.push_back(
          {{"name", t.name}, {"shape", t.shape}, {"kind", t.kind}, {"data", data[c].back()}});
    }
    // A copy, because the added "fn" key is meant for the script. In the case's own params it
    // would later be passed to the operation as an argument.
    json params = cases[c].params;
    params["fn"] = cases[c].op;
    request.push_back({{"ref", cases[c].ref}, {"inputs", tensors}, {"params", params}});
  }
  const json reference = runNumpy(request);
  // Returns from this function when the script failed or dropped a case; the indexing into the
  // reference below relies on equal sizes.
  ASSERT_EQ(reference.size(), cases.size());

  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.op + " " + k.params.dump());
    MilWriter w;
    std::map<std::string, std::shared_ptr<MLMultiArray>> inputs;
    Args args;
    std::vector<Var> listed;
    // One half-precision input is enough to loosen the tolerance for the whole case.
    bool anyHalf = false;
    for (std::size_t j = 0; j < k.tensors.size(); ++j) {
      const TensorSpec& t = k.tensors[j];
      const auto& v = data[c][j];
      const std::string name = inputName(j);
      Var var;
      if (t.kind == "input" || t.kind == "fp16") {
        const bool isHalf = t.kind == "fp16";
        anyHalf |= isHalf;
        inputs[name] = floats(
            t.shape, v, isHalf ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
        const auto type = isHalf ? DataType::float16 : DataType::float32;
        var = w.input(name, type, t.shape);
      } else if (t.kind == "const") {
        // Constants become part of the model and get no entry in the inputs map.
        var = w.constant(v, t.shape);
      } else {
        // Values travel as floats and are converted here, so integer cases should use whole
        // numbers.
        std::vector<std::int32_t> ints(v.begin(), v.end());
        var = w.constantInts(ints, t.shape, t.kind == "bool" ? DataType::boolean : DataType::int32);
      }
      // List members are collected in tensor order; the digits after '#' are not read. They end up
      // in a single "values" argument after the loop.
      if (t.name.find('#') != std::string::npos) {
        listed.push_back(var);
      } else {
        args.emplace_back(t.name, var);
      }
    }
    if (!listed.empty()) args.emplace_back("values", MilWriter::list(listed));
    for (const auto& [key, value] : k.params.items()) args.emplace_back(key, paramValue(value));
    auto outs = w.ops(k.op, args, k.outputs);
    for (int o = 0; o < k.outputs; ++o) w.output("out" + std::to_string(o), outs[o]);
    std::shared_ptr<coreml::MLFeatureProvider> result;
    try {
      result = run(w, inputs);
    } catch (const coreml::MLModelError& e) {
      // Goes on to the next case, so one failing operation does not hide the results of the
      // others.
      ADD_FAILURE() << e.description();
      continue;
    }
    // Half precision keeps 11 significant bits, a relative step of about 1e-3, so results computed
    // in it cannot meet the fp32 bound.
    const float tol = anyHalf ? 3e-3f : 2e-5f;
    for (int o = 0; o < k.outputs; ++o) {
      const json& want = reference[c][o];
      auto got = result->featureValue("out" + std::to_string(o))->multiArrayValue();
      // A scalar result reaches the caller as a one-element array.
      Shape wantShape = want["shape"].get<Shape>();
      // The reference reports a full reduction or similar result with an empty shape, while a
      // multi-array needs at least one dimension.
      if (wantShape.empty()) wantShape = {1};
      EXPECT_EQ(got->shape(), wantShape) << "output " << o;
      auto wantValues = want["data"].get<std::vector<float>>();
      // Reading through toFloats lets integer outputs, such as those of the arg reductions, share
      // this comparison.
      expectNear(got->toFloats(), wantValues, tol);
    }
  }
}

TensorSpec in(const std::string& name, Shape shape) { return {name, std::move(shape)}; }
TensorSpec half(const std::string& name, Shape shape) { return {name, std::move(shape), "fp16"}; }
// Keeps values at 0.1 or above, for tensors whose logarithm or inverse square root is taken.
TensorSpec positive(const std::string& name, Shape shape) {
  return {name, std::move(shape), "input", {}, 0.1f, 2.0f};
}
TensorSpec constant(const std::string& name, Shape shape) {
  return {name, std::move(shape), "const"};
}
TensorSpec intsOf(const std::string& name, std::vector<float> v) {
  // The size has to be read before the values are moved out in the next statement.
  Shape s{static_cast<std::int64_t>(v.size())};
  return {name, s, "int", std::move(v)};
}

}  // namespace

TEST(MilOpsNNTest, ActivationsAndSoftmax) {
  const Shape s{2, 3, 4};
  // thresholded_relu at exactly its threshold keeps the value.
  TensorSpec edge{"x", {5}, "input", {-1, 0.5f, 0.49f, 0.51f, 2}};
  // The prelu and softplus_parametric cases give one parameter per channel, axis 1, at different
  // ranks: {2} goes with {1, 2, 2, 2, 3}. The atanh input stays within 0.99 because the function
  // is infinite at 1 and undefined beyond it. The softmax axes include negative ones, counted from
  // the end.
  std::vector<Case> cases = {
      {"clamped_relu", "activation", {in("x", s)}, {{"alpha", 0.1}, {"beta", 1.5}}},
      {"linear_activation", "activation", {in("x", s)}, {{"alpha", -0.5}, {"beta", 0.25}}},
      {"scaled_tanh", "activation", {in("x", s)}, {{"alpha", 1.7}, {"beta", 0.6}}},
      {"prelu", "activation", {in("x", s), constant("alpha", {3})}},
      {"prelu", "activation", {in("x", {1, 2, 2, 2, 3}), constant("alpha", {2})}},
      {"softplus_parametric",
       "activation",
       {in("x", {1, 3, 2, 2}), constant("alpha", {3}), constant("beta", {3})}},
      {"elu", "activation", {in("x", s)}, {{"alpha", 0.7}}},
      {"leaky_relu", "activation", {in("x", s)}, {{"alpha", 0.2}}},
      {"thresholded_relu", "activation", {edge}, {{"alpha", 0.5}}},
      {"sigmoid_hard", "activation", {in("x", s)}, {{"alpha", 0.3}, {"beta", 0.4}}},
      {"softsign", "activation", {in("x", s)}},
      {"atanh", "activation", {TensorSpec{"x", s, "input", {}, -0.99f, 0.99f}}},
      {"softplus", "activation", {in("x", s)}},
      {"silu", "activation", {in("x", s)}},
      {"gelu", "activation", {in("x", s)}, {{"mode", "EXACT"}}},
      {"gelu", "activation", {in("x", s)}, {{"mode", "TANH_APPROXIMATION"}}},
      {"gelu", "activation", {in("x", s)}, {{"mode", "SIGMOID_APPROXIMATION"}}},
      {"gelu", "activation", {half("x", s)}, {{"mode", "TANH_APPROXIMATION"}}},
      {"softmax", "softmax", {in("x", s)}, {{"axis", 0}}},
      {"softmax", "softmax", {in("x", s)}, {{"axis", 1}}},
      {"softmax", "softmax", {in("x", s)}, {{"axis", -1}}},
      {"softmax", "softmax", {half("x", s)}, {{"axis", -2}}},
  };
  expectMatchesNumpy(cases);
}

TEST(MilOpsNNTest, Normalizations) {
  // Gamma and beta have the sizes of the normalized axes: axes {0, 2} of {2, 3, 4} take {2, 4},
  // and axes {-1, 0} of {3, 2, 2, 3} take {3, 3}. The widths 13 = 8 + 5 and 37 = 4 * 8 + 5 leave a
  // remainder after groups of eight. Cases that omit epsilon or axes compare the defaults of both
  // sides. The batch_norm variance must be positive because its root is a divisor.
  std::vector<Case> cases = {
      {"l2_norm", "l2_norm", {in("x", {2, 3, 4})}, {{"epsilon", 1e-6}}},
      {"l2_norm", "l2_norm", {in("x", {2, 2, 3, 2, 2})}},
      {"local_response_norm",
       "local_response_norm",
       {in("x", {2, 5, 3})},
       {{"size", 3}, {"alpha", 0.5}, {"beta", 0.75}, {"k", 1.5}}},
      {"local_response_norm", "local_response_norm", {in("x", {1, 6, 2, 2})}, {{"size", 4}}},
      {"layer_norm",
       "layer_norm",
       {in("x", {2, 3, 4}), constant("gamma", {3}), constant("beta", {3})},
       {{"axes", {1}}, {"epsilon", 1e-3}}},
      {"layer_norm",
       "layer_norm",
       {in("x", {2, 3, 4}), constant("gamma", {2, 4})},
       {{"axes", {0, 2}}}},
      {"layer_norm",
       "layer_norm",
       {in("x", {3, 2, 2, 3}), constant("beta", {3, 3})},
       {{"axes", {-1, 0}}}},
      {"layer_norm", "layer_norm", {in("x", {2, 3, 4})}},
      {"layer_norm", "layer_norm", {half("x", {2, 8}), constant("gamma", {8})}, {{"axes", {-1}}}},
      // Rows that are not a whole number of eight values, with gamma and beta or beta alone.
      {"layer_norm",
       "layer_norm",
       {in("x", {3, 13}), constant("gamma", {13}), constant("beta", {13})},
       {{"axes", {-1}}}},
      {"layer_norm", "layer_norm", {in("x", {2, 37}), constant("beta", {37})}, {{"axes", {-1}}}},
      {"batch_norm",
       "batch_norm",
       {in("x", {2, 3, 2, 2, 2}), constant("mean", {3}), positive("variance", {3}),
        constant("gamma", {3}), constant("beta", {3})}},
      {"instance_norm",
       "instance_norm",
       {in("x", {2, 3, 4, 2}), constant("gamma", {3}), constant("beta", {3})},
       {{"epsilon", 1e-4}}},
  };
  expectMatchesNumpy(cases);
}

TEST(MilOpsNNTest, Reductions) {
  std::vector<Case> cases;
  const Shape s{2, 3, 4};
  for (const char* op :
       {"reduce_sum", "reduce_mean", "reduce_max", "reduce_min", "reduce_prod", "reduce_l1_norm",
        "reduce_l2_norm", "reduce_sum_square", "reduce_log_sum", "reduce_log_sum_exp"}) {
    // The sum goes into a logarithm here, so the elements must not cancel to zero or below.
    // reduce_log_sum_exp needs no such care, since its exponentials are positive.
    TensorSpec x = std::string(op) == "reduce_log_sum" ? positive("x", s) : in("x", s);
    cases.push_back({op, "reduce", {x}, {{"axes", {1}}}});
    // Keeping dimensions turns {2, 3, 4} into {1, 3, 1} for these axes, while the case above drops
    // its axis and leaves {2, 4}.
    cases.push_back({op, "reduce", {x}, {{"axes", {0, -1}}, {"keep_dims", true}}});
    // Without axes the default applies, and a scalar reference result goes through the one-element
    // rule of expectMatchesNumpy.
    cases.push_back({op, "reduce", {x}});
  }
  // These take a single axis instead of a list, so they have their own reference function. The
  // second case also asks for another output type, which must not change the indices.
  for (const char* op : {"reduce_argmax", "reduce_argmin"}) {
    cases.push_back({op, "reduce_arg", {in("x", s)}, {{"axis", 1}}});
    cases.push_back({op,
                     "reduce_arg",
                     {in("x", s)},
                     {{"axis", -1}, {"keep_dims", true}, {"output_dtype", "uint16"}}});
  }
  expectMatchesNumpy(cases);
}

TEST(MilOpsNNTest, ScaledDotProductAttention) {
  // Boolean masks keep at least one key per query so that no row is all masked.
  TensorSpec boolMask{"attn_mask", {3, 5}, "bool", {1, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1}};
  // Lower triangular: query 0 sees only key 0 and query 3 sees four keys. The size-1 second
  // dimension is broadcast over two heads.
  TensorSpec causal{
      "attn_mask", {1, 1, 4, 4}, "bool", {1, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1}};
  // Query and key counts differ (3 and 5) and value has its own width, so a swapped axis would
  // change the shape: query {2, 3, 4} with value {2, 5, 6} gives {2, 3, 6}. Masks given as floats
  // are added to the scores, and the last case broadcasts a rank-1 mask over the queries.
  std::vector<Case> cases = {
      {"scaled_dot_product_attention",
       "attention",
       {in("query", {2, 3, 4}), in("key", {2, 5, 4}), in("value", {2, 5, 6})}},
      {"scaled_dot_product_attention",
       "attention",
       {in("query", {2, 3, 4}), in("key", {2, 5, 4}), in("value", {2, 5, 6}), boolMask}},
      {"scaled_dot_product_attention",
       "attention",
       {in("query", {2, 2, 3, 4}), in("key", {2, 2, 5, 4}), in("value", {2, 2, 5, 3}),
        in("attn_mask", {2, 1, 3, 5})}},
      {"scaled_dot_product_attention",
       "attention",
       {in("query", {1, 2, 4, 8}), in("key", {1, 2, 4, 8}), in("value", {1, 2, 4, 8}), causal}},
      {"scaled_dot_product_attention",
       "attention",
       {half("query", {1, 3, 4}), half("key", {1, 6, 4}), half("value", {1, 6, 2}),
        half("attn_mask", {6})}},
  };
  expectMatchesNumpy(cases);
}

TEST(MilOpsNNTest, Einsum) {
  // Builds a two-operand case; the '#' names make the operands the list argument "values", in this
  // order.
  auto two = [](const char* eq, Shape a, Shape b) {
    return Case{"einsum", "einsum", {in("values#0", a), in("values#1", b)}, {{"equation", eq}}};
  };
  // Size 1 broadcasts against a larger size for the same label: in the second case n is 1 and 2,
  // and h is 4 and 1. "ij,jk" has no arrow, so the output is the labels seen once, in alphabetical
  // order: ik. An ellipsis stands for leading dimensions that one operand may lack. With a single
  // operand, labels missing from the output are summed: "ijk->j" sums over i and k.
  std::vector<Case> cases = {
      two("nchw,nwhu->nchu", {2, 3, 4, 5}, {2, 5, 4, 6}),
      two("nchw,nwhu->nchu", {1, 3, 4, 5}, {2, 5, 1, 6}),
      two("chw,whr->chr", {3, 4, 5}, {5, 1, 2}),
      two("nchw,nhcq->nhwq", {2, 3, 4, 5}, {2, 4, 3, 6}),
      two("bhqd,bhkd->bhqk", {1, 2, 3, 4}, {1, 2, 5, 4}),
      two("bij,bjk->bik", {3, 2, 4}, {3, 4, 5}),
      two("ij,jk", {2, 3}, {3, 4}),
      two("...ij,...jk->...ik", {2, 2, 3}, {3, 4}),
      two("...Zj,jk->...Zk", {2, 3, 4}, {4, 5}),
      two("i,j->ij", {3}, {4}),
      two("bti,bi->bt", {2, 3, 4}, {2, 4}),
      {"einsum", "einsum", {in("values#0", {2, 3, 4})}, {{"equation", "ijk->ki"}}},
      {"einsum", "einsum", {in("values#0", {2, 3, 4})}, {{"equation", "ijk->j"}}},
      {"einsum",
       "einsum",
       {half("values#0", {2, 3, 4}), half("values#1", {2, 4, 3})},
       {{"equation", "nij,njk->nik"}}},
  };
  expectMatchesNumpy(cases);
}

TEST(MilOpsNNTest, Pools) {
  // Wraps one pooling case over a random input named x; the operation's name selects the kind of
  // pooling in both the model and the script.
  auto pool = [](const char* op, Shape x, json params) {
    return Case{op, "pool", {in("x", std::move(x))}, std::move(params)};
  };
  // The two {1, 2, 5, 5} cases differ only in the divisor: a corner window covers four real
  // values, divided by 9 with padding counted and by 4 without. With ceil_mode, the 6x6 input
  // gives (6 + 2 - 3) / 2 = 2.5, rounded up to 3, plus 1 = 4 windows per axis, and the last one
  // reaches past the padding. For the 7x7 input (7 - 3) / 2 = 2 is exact, so rounding up must
  // change nothing.
  std::vector<Case> cases = {
      pool("avg_pool", {1, 2, 4, 6},
           {{"kernel_sizes", {2, 2}}, {"strides", {2, 2}}, {"pad_type", "valid"}}),
      pool("avg_pool", {1, 2, 5, 5},
           {{"kernel_sizes", {3, 3}},
            {"strides", {2, 2}},
            {"pad_type", "custom"},
            {"pad", {1, 1, 1, 1}},
            {"exclude_padding_from_average", false}}),
      pool("avg_pool", {1, 2, 5, 5},
           {{"kernel_sizes", {3, 3}},
            {"strides", {2, 2}},
            {"pad_type", "custom"},
            {"pad", {1, 1, 1, 1}},
            {"exclude_padding_from_average", true}}),
      pool("avg_pool", {2, 3, 7},
           {{"kernel_sizes", {3}}, {"strides", {2}}, {"pad_type", "same_lower"}}),
      pool("avg_pool", {1, 1, 6, 6},
           {{"kernel_sizes", {3, 3}},
            {"strides", {2, 2}},
            {"pad_type", "custom"},
            {"pad", {1, 1, 1, 1}},
            {"ceil_mode", true}}),
      pool("avg_pool", {1, 2, 3, 4, 5},
           {{"kernel_sizes", {2, 2, 3}},
            {"strides", {1, 2, 2}},
            {"pad_type", "same"},
            {"exclude_padding_from_average", true}}),
      pool("max_pool", {1, 2, 3, 4, 5},
           {{"kernel_sizes", {2, 3, 2}}, {"strides", {2, 1, 2}}, {"pad_type", "same"}}),
      pool("max_pool", {1, 2, 7, 7},
           {{"kernel_sizes", {3, 3}},
            {"strides", {2, 2}},
            {"pad_type", "valid"},
            {"ceil_mode", true}}),
      pool("max_pool", {1, 1, 6, 6},
           {{"kernel_sizes", {3, 3}},
            {"strides", {2, 2}},
            {"pad_type", "custom"},
            {"pad", {1, 1, 1, 1}},
            {"ceil_mode", true}}),
      pool("max_pool", {2, 2, 9}, {{"kernel_sizes", {4}}, {"strides", {3}}, {"pad_type", "same"}}),
      pool("l2_pool", {2, 2, 9}, {{"kernel_sizes", {3}}, {"strides", {2}}, {"pad_type", "valid"}}),
      pool("l2_pool", {1, 1, 3, 4, 4},
           {{"kernel_sizes", {2, 2, 2}}, {"strides", {1, 2, 2}}, {"pad_type", "valid"}}),
      pool("l2_pool", {1, 2, 5, 4},
           {{"kernel_sizes", {2, 3}}, {"strides", {1, 1}}, {"pad_type", "same"}}),
  };
  expectMatchesNumpy(cases);
}

TEST(MilOpsNNTest, ResizeAndUpsample) {
  const Shape s{1, 2, 3, 4};
  // The default input is spelled out again because cases may replace it, as the {2, 1, 2, 5} one
  // does.
  auto rs = [&](const char* op, json params, Shape x = {1, 2, 3, 4}) {
    return Case{op, "resize", {in("x", std::move(x))}, std::move(params)};
  };
  // 3 rows times 1.5 is 4.5, so the fractional case also checks that both sides turn it into the
  // same output size. Factors appear both as 2 and as 2.0 and thus reach the operation as integer
  // and as float arguments.
  std::vector<Case> cases = {
      rs("upsample_nearest_neighbor", {{"scale_factor_height", 2}, {"scale_factor_width", 3}}),
      rs("upsample_nearest_neighbor", {{"scale_factor_height", 1.5}, {"scale_factor_width", 2.5}}),
      rs("resize_nearest_neighbor", {{"target_size_height", 5}, {"target_size_width", 3}}),
      rs("upsample_bilinear",
         {{"scale_factor_height", 2}, {"scale_factor_width", 2}, {"align_corners", true}}),
      rs("upsample_bilinear",
         {{"scale_factor_height", 2}, {"scale_factor_width", 1.5}, {"align_corners", false}}),
      rs("upsample_bilinear", {{"scale_factor_height", 2.0},
                               {"scale_factor_width", 2.0},
                               {"align_corners", false},
                               {"half_pixel_centers", false}}),
      rs("upsample_bilinear", {{"scale_factor_height", 3}}, {2, 1, 2, 5}),
  };
  for (const char* mode :
       {"DEFAULT", "ALIGN_CORNERS", "STRICT_ALIGN_CORNERS", "OFFSET_CORNERS", "UNALIGN_CORNERS"}) {
    cases.push_back(
        rs("resize_bilinear",
           {{"target_size_height", 5}, {"target_size_width", 6}, {"sampling_mode", mode}}));
    // One output row is an edge case: aligned corners space the samples by (in - 1) / (out - 1),
    // and that divisor is zero here.
    cases.push_back(
        rs("resize_bilinear",
           {{"target_size_height", 1}, {"target_size_width", 3}, {"sampling_mode", mode}}));
  }
  for (const char* interp : {"LINEAR", "NEAREST_NEIGHBOR"}) {
    for (const char* mode : {"DEFAULT", "UNALIGN_CORNERS", "ALIGN_CORNERS"}) {
      // resized_dims limits the resize to the last two axes, so 3 by 4 becomes 6 by 7; the leading
      // 2 in the target shape equals the size of x on that axis.
      cases.push_back(
          {"resize",
           "resize",
           {in("x", s), intsOf("shape", {2, 6, 7})},
           {{"resized_dims", 2}, {"interpolation_mode", interp}, {"sampling_mode", mode}}});
    }
  }
  // A zero entry in the target shape is a special case that both sides must read alike.
  cases.push_back(
      {"resize", "resize", {in("x", s), intsOf("shape", {0, 9})}, {{"resized_dims", 2}}});
  // A rank-2 input resized along its last axis. With aligned corners the step is (5 - 1) / (3 - 1)
  // = 2, so the samples fall on positions 0, 2 and 4.
  cases.push_back({"resize",
                   "resize",
                   {in("x", {2, 5}), intsOf("shape", {3})},
                   {{"resized_dims", 1}, {"sampling_mode", "ALIGN_CORNERS"}}});
  expectMatchesNumpy(cases);
}

TEST(MilOpsNNTest, GruAndRnn) {
  // Four different sizes, so that exchanging any two axes changes a shape or the result.
  const std::int64_t T = 4, B = 2, I = 3, H = 5;
  // The weights and biases stack three blocks of H rows, hence 3 * H = 15. The optional biases are
  // appended last, which leaves the random values of the tensors before them unchanged.
  auto gru = [&](json params, bool bias = true, bool inputBias = false) {
    Case c{"gru",
           "gru",
           {in("x", {T, B, I}), in("initial_h", {B, H}), constant("weight_ih", {3 * H, I}),
            constant("weight_hh", {3 * H, H})},
           std::move(params),
           2};
    if (bias) c.tensors.push_back(constant("bias", {3 * H}));
    if (inputBias) c.tensors.push_back(constant("input_bias", {3 * H}));
    return c;
  };
  auto rnn = [&](json params) {
    return Case{"rnn",
                "rnn",
                {in("x", {T, B, I}), in("initial_h", {B, H}), constant("weight_ih", {H, I}),
                 constant("weight_hh", {H, H}), constant("bias", {H})},
                std::move(params),
                2};
  };
  // Empty braces make params a null JSON value. It yields no arguments when iterated, and becomes
  // an object when "fn" is set on the copy, so these cases test the defaults. The two input_bias
  // cases set reset_after each way, since it changes where the reset gate enters the candidate
  // state.
  std::vector<Case> cases = {
      gru({}),
      gru({{"output_sequence", true}, {"direction", "reverse"}}),
      gru({{"output_sequence", true},
           {"recurrent_activation", "sigmoid_hard"},
           {"activation", "relu"}},
          false),
      gru({{"output_sequence", true}, {"reset_after", true}}, true, true),
      gru({{"reset_after", false}}, true, true),
      rnn({}),
      rnn({{"output_sequence", true}, {"direction", "reverse"}, {"activation", "relu"}}),
      rnn({{"output_sequence", true}, {"activation", "sigmoid"}}),
  };
  expectMatchesNumpy(cases);
}

TEST(MilOpsNNTest, VolumetricConvolutions) {
  // The first weight dimension is the number of output channels, so it also gives the bias length.
  auto conv = [](Shape x, Shape w, json params, bool bias = false) {
    Case c{"conv", "conv", {in("x", std::move(x)), constant("weight", w)}, std::move(params)};
    if (bias) c.tensors.push_back(constant("bias", {w[0]}));
    return c;
  };
  // A transposed weight starts with the input channels, so the output count is passed separately:
  // {4, 1, ...} with two groups yields 1 * 2 = 2 channels. The count is used only to size the
  // bias.
  auto convT = [](Shape x, Shape w, json params, std::int64_t cout, bool bias = false) {
    Case c{"conv_transpose",
           "conv_transpose",
           {in("x", std::move(x)), constant("weight", w)},
           std::move(params)};
    if (bias) c.tensors.push_back(constant("bias", {cout}));
    return c;
  };
  // The three spatial sizes, strides and pads mostly differ, so that mixing up depth, height and
  // width shows. Under dilation 2, three weights span five positions. With two groups, the weight
  // {6, 2, ...} sees half of the four input channels.
  std::vector<Case> cases = {
      conv({1, 2, 4, 5, 3}, {3, 2, 2, 3, 2}, {{"pad_type", "valid"}}),
      conv({2, 2, 5, 5, 5}, {4, 2, 3, 3, 3},
           {{"pad_type", "custom"},
            {"pad", {1, 0, 2, 1, 0, 1}},
            {"strides", {2, 1, 2}},
            {"dilations", {1, 2, 1}}},
           true),
      conv({1, 4, 3, 4, 4}, {6, 2, 3, 2, 3}, {{"pad_type", "same"}, {"groups", 2}}, true),
      conv({1, 2, 3, 4, 4}, {2, 2, 1, 1, 1}, {{"pad_type", "same_lower"}, {"strides", {1, 2, 2}}}),
      convT({1, 2, 2, 3, 2}, {2, 3, 2, 2, 3}, {{"pad_type", "valid"}, {"strides", {2, 2, 1}}}, 3,
            true),
      convT({1, 4, 2, 2, 3}, {4, 1, 3, 3, 2},
            {{"pad_type", "custom"},
             {"pad", {1, 1, 0, 1, 1, 0}},
             {"strides", {2, 1, 2}},
             {"groups", 2}},
            2),
      convT({1, 2, 3, 2, 2}, {2, 2, 3, 3, 3}, {{"pad_type", "same"}, {"strides", {2, 2, 2}}}, 2),
  };
  expectMatchesNumpy(cases);
}

TEST(MilOpsNNTest, PoolsTakeSameLowerPaddingFromTheIos16OpsetOn) {
  for (const char* opset : {"ios15", "ios16"}) {
    MilWriter w(opset);
    auto x = w.input("x", DataType::float32, {1, 1, 4});
    w.output("y", w.op("max_pool", {{"x", x},
                                    {"kernel_sizes", MilWriter::ints({2})},
                                    {"pad_type", MilWriter::s("same_lower")}}));
    // Building the graph succeeds for both opsets; the refusal is expected when the model is run,
    // so only this call sits inside the throw check.
    auto predict = [&] { return out(run(w, {{"x", floats({1, 1, 4}, {1, 3, 2, 4})}}), "y"); };
    if (std::string(opset) == "ios15") {
      EXPECT_THROW(predict(), coreml::MLModelError);
    } else {
      // The single padded position goes in front: the windows are (pad, 1), (1, 3), (3, 2) and (2,
      // 4). Padding at the end would give 3, 3, 4, 4.
      expectNear(predict(), {1, 3, 3, 4});
    }
  }
}

// The runtime folds activations, scales and residual additions into the convolution before
// them; the volumetric forms must apply them too.
TEST(MilOpsNNTest, VolumetricConvolutionsApplyTheOperationsFoldedIntoThem) {
  struct Conv {
    const char* op;
    // The output shape is given by hand because the residual r must match it: 3 - 2 + 1 = 2 in
    // depth for the convolution, and (2 - 1) * 2 + 2 = 4 for the transposed one.
    Shape x, w, out;
    std::int64_t stride;
  } convs[] = {{"conv", {1, 2, 3, 4, 4}, {3, 2, 2, 2, 2}, {1, 3, 2, 3, 3}, 1},
               {"conv_transpose", {1, 2, 2, 2, 2}, {2, 3, 2, 2, 2}, {1, 3, 4, 4, 4}, 2}};
  for (const auto& c : convs) {
    SCOPED_TRACE(c.op);
    std::mt19937 rng(7);
    TensorSpec xs{"x", c.x}, ws{"w", c.w}, rs{"r", c.out};
    // The initializers run from left to right, so x, the weight and r draw from the generator in a
    // fixed order.
    auto xv = valuesOf(xs, rng), wv = valuesOf(ws, rng), rv = valuesOf(rs, rng);
    // Adds the same convolution to whichever writer it is given, so the two models differ only in
    // what follows it.
    auto convolve = [&](MilWriter& w) {
      return w.op(c.op, {{"x", w.input("x", DataType::float32, c.x)},
                         {"weight", w.constant(wv, c.w)},
                         {"strides", MilWriter::ints({c.stride, c.stride, c.stride})},
                         {"pad_type", MilWriter::s("valid")}});
    };
    // The unfused baseline. Its values come from the runtime itself, so this test judges only the
    // folding; the convolution is compared with numpy in the test above.
    MilWriter plain;
    plain.output("y", convolve(plain));
    MilWriter chained;
    // Relu, scale and addition form a chain in which each step has one consumer, ending in an
    // addition with a live input, not a constant.
    auto relu = chained.op("relu", {{"x", convolve(chained)}});
    auto half = chained.op("mul", {{"x", relu}, {"y", MilWriter::f(0.5)}});
    chained.output(
        "y", chained.op("add", {{"x", half}, {"y", chained.input("r", DataType::float32, c.out)}}));
    auto x = floats(c.x, xv);
    auto conv = out(run(plain, {{"x", x}}), "y");
    auto got = out(run(chained, {{"x", x}, {"r", floats(c.out, rv)}}), "y");
    // The loop below indexes both vectors with one counter, so their lengths must agree first.
    ASSERT_EQ(conv.size(), rv.size());
    std::vector<float> want(conv.size());
    // The chain worked out by hand: a convolution value of -1.2 with r = 0.3 gives 0.3, and a
    // value of 2 gives 2 * 0.5 + 0.3 = 1.3. Applying the scale after the addition, or skipping
    // relu, would change these.
    for (std::size_t k = 0; k < want.size(); ++k) want[k] = std::max(conv[k], 0.0f) * 0.5f + rv[k];
    expectNear(got, want);
  }
}

TEST(MilOpsNNTest, BadArgumentsFailWithTheOperationsName) {
  struct Bad {
    // The reference name stays empty, because numpy is not run for arguments that must be refused.
    Case c;
    // A fragment the error must contain. In the gru case H is 2, so weight_hh should have 3 * 2 =
    // 6 rows and has 5. The attention mask has 2 columns for 3 keys, which cannot broadcast. The
    // oversized resize asks for 2^60 elements.
    const char* message;
  } cases[] = {
      {{"einsum",
        "",
        {in("values#0", {2, 3}), in("values#1", {4, 5})},
        {{"equation", "ij,jk->ik"}}},
       "label 'j' has sizes 3 and 4"},
      {{"einsum", "", {in("values#0", {3, 3})}, {{"equation", "ii->i"}}}, "repeated"},
      {{"avg_pool", "", {in("x", {1, 1, 2, 2})}, {{"kernel_sizes", {3, 3}}, {"pad_type", "valid"}}},
       "larger than the padded input"},
      {{"scaled_dot_product_attention",
        "",
        {in("query", {1, 2, 4}), in("key", {1, 3, 4}), in("value", {1, 3, 2}),
         in("attn_mask", {2, 2})}},
       "attn_mask"},
      {{"resize_bilinear", "", {in("x", {1, 2, 2})}, {{"sampling_mode", "SIDEWAYS"}}},
       "sampling_mode"},
      {{"resize_bilinear",
        "",
        {in("x", {1, 2, 2})},
        {{"target_size_height", 1 << 30}, {"target_size_width", 1 << 30}}},
       "too large"},
      {{"gru",
        "",
        {in("x", {2, 1, 3}), in("initial_h", {1, 2}), in("weight_ih", {6, 3}),
         in("weight_hh", {5, 2})}},
       "weight_hh"},
  };
  for (const auto& [c, message] : cases) {
    MilWriter w;
    std::map<std::string, std::shared_ptr<MLMultiArray>> inputs;
    Args args;
    std::vector<Var> listed;
    for (const auto& t : c.tensors) {
      std::int64_t n = 1;
      for (auto d : t.shape) n *= d;
      // The map's current size is the position of the next tensor, which keeps the names distinct.
      std::string name = inputName(inputs.size());
      // A constant fill is enough, since the refusals depend on shapes and parameters.
      inputs[name] = floats(t.shape, std::vector<float>(static_cast<std::size_t>(n), 0.5f));
      Var v = w.input(name, DataType::float32, t.shape);
      if (t.name.find('#') != std::string::npos)
        listed.push_back(v);
      else
        args.emplace_back(t.name, v);
    }
    if (!listed.empty()) args.emplace_back("values", MilWriter::list(listed));
    for (const auto& [key, value] : c.params.items()) args.emplace_back(key, paramValue(value));
    w.output("out", w.op(c.op, args));
    try {
      run(w, inputs);
      // Reached only when run returned without an error, which is itself the failure.
      ADD_FAILURE() << c.op << " accepted bad arguments";
    } catch (const coreml::MLModelError& e) {
      // The operation's name is required as well as the reason, so that a user can find the faulty
      // operation in a larger model.
      EXPECT_NE(e.description().find(c.op), std::string::npos) << e.description();
      EXPECT_NE(e.description().find(message), std::string::npos) << e.description();
    }
  }
}
