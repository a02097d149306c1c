// The planned memory of intermediate tensors: one block reused by the predictions of a shape,
// tensors alive at once never sharing bytes, and a run that strays from the plan still safe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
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

}  // namespace
