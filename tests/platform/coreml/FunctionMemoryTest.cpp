// The planned memory of intermediate tensors: one block reused by the predictions of a shape,
// tensors alive at once never sharing bytes, and a run that strays from the plan still safe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "ModelTestSupport.h"
#include "coreml/MLModelError.h"
#include "mil/Tensor.h"
#include "mil/TensorArena.h"

using namespace coreml_test;
using coreml::mil::allocateStorage;
using coreml::mil::FunctionMemory;
using coreml::mil::Shape;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;

namespace {

// One run of a scripted program: allocate sizes in order, free some right away, fill every
// tensor with its own byte and check that no other tensor overwrote it.
struct Script {
  std::vector<std::size_t> sizes;
  std::vector<int> freedAfter;  // index of the allocation after which this one is freed
};

std::vector<void*> runScript(FunctionMemory& memory, const Shape& shape, const Script& script,
                             std::vector<std::shared_ptr<void>>* keep = nullptr) {
  // `keep` receives every tensor of the run, to hold past its planned life.
  std::vector<void*> where;
  auto lease = memory.lease({&shape});
  std::vector<std::shared_ptr<void>> live(script.sizes.size());
  for (std::size_t k = 0; k < script.sizes.size(); ++k) {
    live[k] = allocateStorage(script.sizes[k]);
    where.push_back(live[k].get());
    if (keep) keep->push_back(live[k]);
    std::memset(live[k].get(), static_cast<int>(k + 1), script.sizes[k]);
    for (std::size_t j = 0; j <= k; ++j) {
      if (!live[j]) continue;
      const auto* bytes = static_cast<const unsigned char*>(live[j].get());
      for (std::size_t b = 0; b < script.sizes[j]; b += 7) {
        EXPECT_EQ(bytes[b], j + 1) << "tensor " << j << " overwritten by tensor " << k;
      }
    }
    for (std::size_t j = 0; j <= k; ++j) {
      if (script.freedAfter[j] == static_cast<int>(k)) live[j].reset();
    }
  }
  lease.completed();
  return where;
}

TEST(FunctionMemoryTest, PlannedRunsReuseOneBlockWithoutSharingLiveBytes) {
  const Script chain{{4096, 4096, 4096, 1024, 4096, 64}, {1, 2, 4, 5, 5, 5}};
  const Script wide{{100, 5000, 300, 5000, 100, 7000}, {5, 3, 5, 4, 5, 5}};
  for (const Script* script : {&chain, &wide}) {
    FunctionMemory memory;
    const Shape shape{1, 4};
    runScript(memory, shape, *script);  // recorded
    EXPECT_GT(memory.plannedBytes(), 0u);
    EXPECT_LT(memory.plannedBytes(), 4096u * 5);
    auto second = runScript(memory, shape, *script);
    auto third = runScript(memory, shape, *script);
    EXPECT_EQ(second, third) << "the same places every run";
  }
}

TEST(FunctionMemoryTest, StrayingRunsAndKeptTensorsStaySafe) {
  FunctionMemory memory;
  const Shape shape{2};
  const Script planned{{4096, 4096, 4096}, {1, 2, 2}};
  runScript(memory, shape, planned);
  // A tensor kept past its planned life: the next run must not hand its bytes out again.
  std::vector<std::shared_ptr<void>> kept;
  runScript(memory, shape, planned, &kept);
  const std::shared_ptr<void> held = kept[0];
  kept.clear();
  std::memset(held.get(), 0x5A, 4096);
  runScript(memory, shape, planned);
  EXPECT_EQ(static_cast<unsigned char*>(held.get())[4095], 0x5A);
  // Sizes that differ from the plan (values decided them), then the plan again.
  runScript(memory, shape, {{4096, 8192, 100, 4096}, {1, 3, 3, 3}});
  runScript(memory, shape, planned);
  runScript(memory, shape, planned);
  // Another input shape gets its own plan.
  const Shape other{3};
  runScript(memory, other, {{64, 64}, {1, 1}});
  auto a = runScript(memory, other, {{64, 64}, {1, 1}});
  EXPECT_EQ(a, runScript(memory, other, {{64, 64}, {1, 1}}));
}

// A chain whose values stay alive over several ops, predicted again and again with
// alternating inputs and shapes: every result is right, and earlier results stay as they were.
TEST(FunctionMemoryTest, RepeatedPredictionsGiveTheirOwnValues) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {1, 8}, mlmodel::Flexible::range({{1, 1}, {1, 64}}));
  auto a = w.op("relu", {{"x", x}});
  auto b = w.op("mul", {{"x", a}, {"y", MilWriter::f(2.0)}});
  auto c = w.op("add", {{"x", b}, {"y", x}});
  auto d = w.op("sigmoid", {{"x", c}});
  auto e = w.op("add", {{"x", d}, {"y", a}});
  w.output("e", e);
  w.output("c", c);
  w.write(dir.path() / "M.mlmodelc");
  auto model = coreml::MLModel::load(dir.path() / "M.mlmodelc");
  struct Kept {
    std::vector<float> input;
    std::shared_ptr<coreml::MLFeatureProvider> result;
  };
  std::vector<Kept> kept;
  for (int run = 0; run < 12; ++run) {
    const int n = run % 3 == 2 ? 40 : 8;
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) v[k] = static_cast<float>((k * 5 + run * 3) % 11) - 5.0f;
    coreml::MLDictionaryFeatureProvider p({{"x", floats({1, n}, v)}});
    kept.push_back({v, model->prediction(p)});
  }
  for (std::size_t run = 0; run < kept.size(); ++run) {
    const auto& v = kept[run].input;
    auto e = out(kept[run].result, "e");
    auto c = out(kept[run].result, "c");
    ASSERT_EQ(e.size(), v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
      const float relu = std::max(v[k], 0.0f);
      const float sum = 2 * relu + v[k];
      EXPECT_FLOAT_EQ(c[k], sum) << "run " << run << " element " << k;
      EXPECT_FLOAT_EQ(e[k], 1.0f / (1.0f + std::exp(-sum)) + relu) << "run " << run;
    }
  }
}

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

class MemoryLimit {
 public:
  explicit MemoryLimit(std::uint64_t bytes) { coreml::mil::setProgramMemoryLimit(bytes); }
  ~MemoryLimit() { coreml::mil::setProgramMemoryLimit(0); }
};

// A few hundred bytes of program asking for gigabytes: refused at load with the op named when
// it cannot fit, and never computed at load when it can.
TEST(FunctionMemoryTest, LoadRefusesProgramsThatCannotFitAndFoldsNothingHuge) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> fillShape;
    std::optional<std::vector<std::int64_t>> declared;
    std::uint64_t limit;
    const char* error;  // null: loads
  } cases[] = {
      {"too large at once",
       {20000, 20000},
       std::vector<std::int64_t>{20000, 20000},
       1ull << 30,
       "fill \""},
      {"fits, left to the predictions",
       {30000, 30000},
       std::vector<std::int64_t>{30000, 30000},
       1ull << 40,
       nullptr},
      {"undeclared size, left to the predictions",
       {30000, 30000},
       std::vector<std::int64_t>{-1, -1},
       1ull << 40,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MilWriter w;
    auto x = w.input("x", DataType::float32, {1});
    auto big = w.op("fill", {{"shape", MilWriter::ints(c.fillShape)}, {"value", MilWriter::f(1.0)}},
                    Out{DataType::float32, c.declared});
    auto total = w.op("reduce_sum", {{"x", big}, {"keep_dims", MilWriter::b(false)}},
                      Out{DataType::float32, std::vector<std::int64_t>{}});
    w.output("y", w.op("add", {{"x", x}, {"y", total}}));
    w.write(dir.path() / "M.mlmodelc");
    MemoryLimit limit(c.limit);
    const long before = residentBytes();
    try {
      auto model = coreml::MLModel::load(dir.path() / "M.mlmodelc");
      EXPECT_EQ(c.error, nullptr) << "loaded";
    } catch (const coreml::MLModelError& e) {
      ASSERT_NE(c.error, nullptr) << e.description();
      EXPECT_NE(e.description().find(c.error), std::string::npos) << e.description();
      EXPECT_NE(e.description().find("memory"), std::string::npos) << e.description();
    }
    EXPECT_LT(residentBytes() - before, 256l << 20) << "the load filled the value";
  }
}

TEST(FunctionMemoryTest, LoadRefusesConstantsBeyondMemory) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {1, 4096});
  auto y = x;
  for (int k = 0; k < 8; ++k) {
    y = w.op("add", {{"x", y}, {"y", w.constant(std::vector<float>(4096, 1.0f), {1, 4096})}});
  }
  w.output("y", y);
  w.write(dir.path() / "M.mlmodelc");
  {
    MemoryLimit limit(64 << 10);
    try {
      coreml::MLModel::load(dir.path() / "M.mlmodelc");
      ADD_FAILURE() << "loaded";
    } catch (const coreml::MLModelError& e) {
      EXPECT_NE(e.description().find("constants need"), std::string::npos) << e.description();
    }
  }
  EXPECT_NO_THROW(coreml::MLModel::load(dir.path() / "M.mlmodelc"));
}

// A program written as text, in a folder of its own.
std::filesystem::path writeProgram(const TempDir& dir, const std::string& name,
                                   const std::string& inputs, const std::string& body,
                                   const std::string& outputs) {
  const auto folder = dir.path() / (name + ".mlmodelc");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "model.mil")
      << "program(1.3)\n{\n    func main<ios18>(" << inputs << ") {\n"
      << body << "\n    } -> (" << outputs << ");\n}\n";
  return folder;
}

// Values whose size the declared types do not tell: a constant written as one value for a
// large shape, a sum broadcasting two declared vectors into a matrix, a fill returned as an
// output (then copied into the output's array). Counted at load, they are refused before any
// of their memory is taken; small ones still run.
TEST(FunctionMemoryTest, LoadCountsValuesLargerThanTheirText) {
  struct Case {
    const char* name;
    std::string inputs, body, outputs;
    const char* error;            // null: loads and predicts
    std::vector<float> expected;  // of the first output, for the ones that run
  } cases[] = {
      {"one value for a constant that fits only alone",
       "tensor<fp32, [1]> x",
       "tensor<fp32, [6000, 6000]> c = const()[name = string(\"c\"), val = tensor<fp32, "
       "[6000, 6000]>(0x1p+0)];\n"
       "tensor<fp32, [6000, 6000]> y = add(x = x, y = c)[name = string(\"y\")];",
       "y",
       "add \"y\"",
       {}},
      {"one value for a constant beyond memory",
       "tensor<fp32, [1]> x",
       "tensor<fp32, [10000, 10000]> c = const()[name = string(\"c\"), val = tensor<fp32, "
       "[10000, 10000]>(0x1p+0)];\n"
       "tensor<fp32, [?, ?]> y = add(x = x, y = c)[name = string(\"y\")];",
       "y",
       "constants need",
       {}},
      {"one value for a small constant",
       "tensor<fp32, [1]> x",
       "tensor<fp32, [2, 3]> c = const()[name = string(\"c\"), val = tensor<fp32, [2, 3]>(2)];\n"
       "tensor<fp32, [2, 3]> y = add(x = x, y = c)[name = string(\"y\")];",
       "y",
       nullptr,
       {3, 3, 3, 3, 3, 3}},
      {"declared vectors broadcast to a large matrix",
       "tensor<fp32, [10000, 1]> a, tensor<fp32, [1, 10000]> b",
       "tensor<fp32, [?, ?]> y = add(x = a, y = b)[name = string(\"y\")];",
       "y",
       "add \"y\"",
       {}},
      {"declared vectors broadcast to a small matrix",
       "tensor<fp32, [2, 1]> a, tensor<fp32, [1, 2]> b",
       "tensor<fp32, [?, ?]> y = add(x = a, y = b)[name = string(\"y\")];",
       "y",
       nullptr,
       {2, 2, 2, 2}},
      {"large fill of an undeclared shape",
       "tensor<fp32, [1]> x",
       "tensor<fp32, [?, ?]> y = fill(shape = tensor<int32, [2]>([10000, 10000]), value = "
       "fp32(1))[name = string(\"y\")];",
       "y",
       "fill \"y\"",
       {}},
      {"fill that fits once but not with its output's copy",
       "tensor<fp32, [1]> x",
       "tensor<fp32, [6000, 6000]> y = fill(shape = tensor<int32, [2]>([6000, 6000]), value = "
       "fp32(1))[name = string(\"y\")];",
       "y",
       "output \"y\"",
       {}},
      {"small fill returned",
       "tensor<fp32, [1]> x",
       "tensor<fp32, [?, ?]> y = fill(shape = tensor<int32, [2]>([1, 2]), value = "
       "fp32(5))[name = string(\"y\")];",
       "y",
       nullptr,
       {5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto folder = writeProgram(dir, "M", c.inputs, c.body, c.outputs);
    MemoryLimit limit(256ull << 20);
    const long before = residentBytes();
    try {
      auto model = coreml::MLModel::load(folder);
      ASSERT_EQ(c.error, nullptr) << "loaded";
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs;
      for (const auto& [name, description] : model->modelDescription().inputDescriptionsByName) {
        const auto& shape = description.multiArrayConstraint->shape;
        std::int64_t n = 1;
        for (auto d : shape) n *= d;
        inputs[name] = floats(shape, std::vector<float>(static_cast<std::size_t>(n), 1.0f));
      }
      coreml::MLDictionaryFeatureProvider provider(inputs);
      EXPECT_EQ(out(model->prediction(provider), c.outputs), c.expected);
    } catch (const coreml::MLModelError& e) {
      ASSERT_NE(c.error, nullptr) << e.description();
      EXPECT_NE(e.description().find(c.error), std::string::npos) << e.description();
      EXPECT_NE(e.description().find("memory"), std::string::npos) << e.description();
    }
    EXPECT_LT(residentBytes() - before, 64l << 20) << "the load took the value's memory";
  }
}

// A body that doubles its value each turn is refused while the values still fit, from the
// growth it shows; the same loop with few turns runs. The largest tensor is bounded too, so
// that a runtime without the estimate fails on it instead of taking the machine's memory.
TEST(FunctionMemoryTest, LoopThatGrowsItsValuesIsRefusedBeforeMemoryRunsOut) {
  const std::string body = R"MIL(
            tensor<int32, []> zero = const()[name = string("zero"), val = int32(0)];
            tensor<int32, []> n, tensor<fp32, [?]> y = while_loop(loop_vars = (zero, x))[name = string("w")] (tensor<int32, []> i, tensor<fp32, [?]> acc) {
                    tensor<bool, []> more = less(x = i, y = turns)[name = string("more")];
            } -> (more) (tensor<int32, []> i, tensor<fp32, [?]> acc) {
                    tensor<int32, []> i_next = add(x = i, y = int32(1))[name = string("i_next")];
                    tensor<fp32, [?]> acc_next = concat(values = (acc, acc), axis = int32(0), interleave = false)[name = string("acc_next")];
            } -> (i_next, acc_next);)MIL";
  struct Case {
    int turns;
    bool refused;
  } cases[] = {{40, true}, {4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turns);
    TempDir dir;
    const auto folder = writeProgram(
        dir, "Grow", "tensor<fp32, [1024]> x",
        "            tensor<int32, []> turns = const()[name = string(\"turns\"), val = "
        "int32(" +
            std::to_string(c.turns) + ")];" + body,
        "n, y");
    MemoryLimit limit(256ull << 20);
    coreml::mil::setTensorElementLimit(std::int64_t{1} << 26);
    auto model = coreml::MLModel::load(folder);
    coreml::MLDictionaryFeatureProvider provider(
        {{"x", floats({1024}, std::vector<float>(1024, 1.0f))}});
    const long before = residentBytes();
    try {
      auto result = model->prediction(provider);
      EXPECT_FALSE(c.refused) << "ran";
      EXPECT_EQ(out(result, "y").size(), 1024u << c.turns);
    } catch (const coreml::MLModelError& e) {
      EXPECT_TRUE(c.refused) << e.description();
      EXPECT_NE(e.description().find("grow"), std::string::npos) << e.description();
      EXPECT_NE(e.description().find("memory available"), std::string::npos) << e.description();
    }
    coreml::mil::setTensorElementLimit(std::int64_t{1} << 32);
    EXPECT_LT(residentBytes() - before, 320l << 20);
  }
}

}  // namespace
