// The runtime's one thread team: work split without gaps, the same workers every time, small
// work on the caller, the 1-thread result under any OpenMP setting or thread limit, the
// caller's own OpenMP setting left alone, and a process that may not create threads still
// predicting.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ModelTestSupport.h"
#include "coreml/CpuThreads.h"
#include "coreml/MLModelError.h"
#include "mil/OpsCommon.h"
#include "platform/UsableCpus.h"
#include "process/Subprocess.h"

using namespace coreml_test;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;

namespace {

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

class ThreadSetting {
 public:
  explicit ThreadSetting(int n) : saved_(coreml::cpuThreadCount()) { coreml::setCpuThreadCount(n); }
  ~ThreadSetting() { coreml::setCpuThreadCount(saved_); }

 private:
  int saved_;
};

TEST(CpuThreadsTest, ParallelForCoversEachItemOnceOnPersistentWorkers) {
  struct Case {
    std::int64_t n, grain;
    int threads;
    bool inlineOnCaller;
  } cases[] = {
      {0, 1, 4, true},     {1, 1, 4, true},       {100, 64, 4, true}, {1000, 1, 1, true},
      {1000, 1, 4, false}, {1001, 250, 4, false}, {7, 1, 8, false},   {100000, 4096, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + " grain " + std::to_string(c.grain) + " threads " +
                 std::to_string(c.threads));
    ThreadSetting setting(c.threads);
    std::set<long> workers;
    std::mutex m;
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.n));
      coreml::mil::parallelFor(c.n, c.grain, [&](std::int64_t b, std::int64_t e) {
        ASSERT_LE(0, b);
        ASSERT_LT(b, e);
        ASSERT_LE(e, c.n);
        for (std::int64_t k = b; k < e; ++k) hits[static_cast<std::size_t>(k)]++;
        std::lock_guard<std::mutex> lock(m);
        workers.insert(threadId());
      });
      for (std::int64_t k = 0; k < c.n; ++k) ASSERT_EQ(hits[static_cast<std::size_t>(k)], 1) << k;
    }
    if (c.inlineOnCaller) {
      EXPECT_TRUE(workers.empty() || workers == std::set<long>{threadId()});
    } else {
      // Twenty rounds, never more threads than one team: no thread is started per call.
      EXPECT_GT(workers.size(), 1u);
      EXPECT_LE(workers.size(), static_cast<std::size_t>(c.threads));
    }
  }
}

TEST(CpuThreadsTest, AnErrorInAWorkerReachesTheCaller) {
  ThreadSetting setting(4);
  EXPECT_THROW(coreml::mil::parallelFor(1000, 1,
                                        [](std::int64_t b, std::int64_t) {
                                          if (b > 0) throw std::runtime_error("worker failed");
                                        }),
               std::runtime_error);
  // The team is still usable afterwards.
  std::atomic<std::int64_t> sum{0};
  coreml::mil::parallelFor(1000, 1, [&](std::int64_t b, std::int64_t e) { sum += e - b; });
  EXPECT_EQ(sum, 1000);
}

// Parallel regions opened with more than one thread, counted for these tests: libgomp's entry
// is taken over by the program, so oneDNN's regions are counted as much as the runtime's own.
std::atomic<int> teamsOpened{0};
// The members of the teams whose regions are open at this moment, over every thread of the
// process (a region holds its whole team from its start to its join), the most seen at once,
// and the largest team that started.
std::atomic<int> membersInRegions{0};
std::atomic<int> mostMembersInRegions{0};
std::atomic<int> largestTeam{0};
thread_local int openRegionTeam = 0;
// The threads that opened teams' regions (thread ids), for the tests that ask which thread
// ran a prediction's team work.
std::mutex openersMutex;
std::set<long> teamOpeners;

void raiseTo(std::atomic<int>& most, int value) {
  int seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

// Handed to the team, and back at the join, through libgomp, which ThreadSanitizer does not
// see: atomics tell it.
struct CountedRegion {
  std::atomic<void (*)(void*)> fn;
  std::atomic<void*> data;
  std::atomic<int> done{0};
};

void runCounted(void* arg) {
  auto* region = static_cast<CountedRegion*>(arg);
  if (omp_get_thread_num() == 0) {
    openRegionTeam = omp_get_num_threads();
    raiseTo(largestTeam, openRegionTeam);
    raiseTo(mostMembersInRegions, membersInRegions += openRegionTeam);
  }
  region->fn.load(std::memory_order_acquire)(region->data.load(std::memory_order_acquire));
  region->done.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

int coreml_test::teamsOpenedSoFar() { return teamsOpened.load(); }

extern "C" void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads, unsigned flags) {
  using Entry = void (*)(void (*)(void*), void*, unsigned, unsigned);
  static const auto next = reinterpret_cast<Entry>(::dlsym(RTLD_NEXT, "GOMP_parallel"));
  if (omp_in_parallel()) {
    // A nested region runs on the member that opens it, already counted.
    next(fn, data, threads, flags);
    return;
  }
  if (threads > 1 || (threads == 0 && omp_get_max_threads() > 1)) {
    ++teamsOpened;
    std::lock_guard<std::mutex> lock(openersMutex);
    teamOpeners.insert(::syscall(SYS_gettid));
  }
  CountedRegion region;
  region.data.store(data, std::memory_order_release);
  region.fn.store(fn, std::memory_order_release);
  next(runCounted, &region, threads, flags);
  region.done.load(std::memory_order_acquire);
  membersInRegions -= std::exchange(openRegionTeam, 0);
}

namespace {

// Whether predictions of `folder`'s model open a team.
bool predictingStartsATeam(const fs::path& folder,
                           const std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>& in) {
  auto model = coreml::MLModel::load(folder);
  coreml::MLDictionaryFeatureProvider provider(in);
  const int before = teamsOpened.load();
  for (int k = 0; k < 3; ++k) model->prediction(provider);
  return teamsOpened.load() > before;
}

std::vector<float> sineValues(std::int64_t n, float phase) {
  std::vector<float> v(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) v[static_cast<std::size_t>(k)] = std::sin(0.37f * k + phase);
  return v;
}

// A voice-activity call is a few dozen steps of a few hundred thousand multiply-adds each:
// waking a team for each costs more than the work (and on a loaded machine much more).
// Steps of an encoder's size still use the team. Each case is one step whose operands make
// it small or large: a strided convolution (a learned spectrum), a convolution, a linear
// layer, an LSTM step, a batched product and an addition.
TEST(CpuThreadsTest, SmallStepsRunOnTheCallerAndLargeOnesOnTheTeam) {
  ThreadSetting setting(4);
  struct Case {
    const char* name;
    std::function<void(MilWriter&, std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>&)>
        write;
    bool team;
  };
  auto conv = [](std::int64_t cin, std::int64_t cout, std::int64_t length, std::int64_t kernel,
                 std::int64_t stride) {
    return [=](MilWriter& w, std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>& in) {
      auto x = w.input("x", DataType::float32, {1, cin, length});
      in["x"] = floats({1, cin, length}, sineValues(cin * length, 0.2f));
      w.output("y", w.op("conv", {{"x", x},
                                  {"weight", w.constant(sineValues(cout * cin * kernel, 1.1f),
                                                        {cout, cin, kernel})},
                                  {"strides", MilWriter::ints({stride})},
                                  {"pad_type", MilWriter::s("valid")}}));
    };
  };
  auto linear = [](std::int64_t rows, std::int64_t depth, std::int64_t outputs) {
    return [=](MilWriter& w, std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>& in) {
      auto x = w.input("x", DataType::float32, {rows, depth});
      in["x"] = floats({rows, depth}, sineValues(rows * depth, 0.3f));
      w.output("y",
               w.op("linear",
                    {{"x", x},
                     {"weight", w.constant(sineValues(outputs * depth, 0.9f), {outputs, depth})}}));
    };
  };
  auto lstm = [](std::int64_t steps, std::int64_t cells) {
    return [=](MilWriter& w, std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>& in) {
      auto x = w.input("x", DataType::float32, {steps, 1, cells});
      in["x"] = floats({steps, 1, cells}, sineValues(steps * cells, 0.4f));
      auto outs =
          w.ops("lstm",
                {{"x", x},
                 {"initial_h", w.constant(sineValues(cells, 0.5f), {1, cells})},
                 {"initial_c", w.constant(sineValues(cells, 0.6f), {1, cells})},
                 {"weight_ih", w.constant(sineValues(4 * cells * cells, 0.7f), {4 * cells, cells})},
                 {"weight_hh", w.constant(sineValues(4 * cells * cells, 0.8f), {4 * cells, cells})},
                 {"bias", w.constant(sineValues(4 * cells, 0.9f), {4 * cells})},
                 {"output_sequence", MilWriter::b(false)},
                 {"direction", MilWriter::s("forward")}},
                3, Out{DataType::float32, std::nullopt});
      w.output("h", outs[1]);
    };
  };
  auto matmul = [](std::int64_t batch, std::int64_t n) {
    return [=](MilWriter& w, std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>& in) {
      auto x = w.input("x", DataType::float32, {batch, n, n});
      auto y = w.input("y", DataType::float32, {batch, n, n});
      in["x"] = floats({batch, n, n}, sineValues(batch * n * n, 0.1f));
      in["y"] = floats({batch, n, n}, sineValues(batch * n * n, 0.2f));
      w.output("z", w.op("matmul", {{"x", x}, {"y", y}}));
    };
  };
  auto add = [](std::int64_t n) {
    return [=](MilWriter& w, std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>& in) {
      auto x = w.input("x", DataType::float32, {n});
      in["x"] = floats({n}, sineValues(n, 0.3f));
      w.output("y", w.op("add", {{"x", x}, {"y", w.constant(sineValues(n, 0.6f), {n})}}));
    };
  };
  const Case cases[] = {
      {"spectrum 258x256 stride 128 over 704", conv(1, 258, 704, 256, 128), false},
      {"conv 64 to 64 over 32", conv(64, 64, 32, 3, 1), false},
      {"conv 128 to 128 over 2048", conv(128, 128, 2048, 3, 1), true},
      {"linear 12x128 to 512", linear(12, 128, 512), false},
      {"linear 256x512 to 512", linear(256, 512, 512), true},
      {"lstm 128, one step", lstm(1, 128), false},
      {"matmul 8 of 32x32", matmul(8, 32), false},
      {"matmul 8 of 128x128", matmul(8, 128), true},
      {"add of 16k values", add(1 << 14), false},
      {"add of 1M values", add(1 << 20), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MilWriter w;
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> in;
    c.write(w, in);
    w.write(dir.path() / "M.mlmodelc");
    EXPECT_EQ(predictingStartsATeam(dir.path() / "M.mlmodelc", in), c.team);
  }
}

// A model whose every step takes a team: a product (oneDNN's), a product by a palettized
// weight (decoded block by block over the team), an addition and a convolution (oneDNN's).
void writeTeamModel(const fs::path& folder) {
  const std::int64_t rows = 256, width = 512;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {rows, width});
  auto product =
      w.op("linear", {{"x", x},
                      {"weight", w.constant(sineValues(width * width, 0.3f), {width, width})},
                      {"bias", w.constant(sineValues(width, 0.5f), {width})}});
  std::vector<std::int32_t> indices(static_cast<std::size_t>(width * width));
  for (std::size_t k = 0; k < indices.size(); ++k)
    indices[k] = static_cast<int>((k * 7 + k / 5) % 16);
  auto palettized =
      w.op("constexpr_lut_to_dense",
           {{"indices", w.constantInts(indices, {width, width}, DataType::uint4)},
            {"lut", w.constant(sineValues(16, 0.7f), {1, 1, 16, 1}, DataType::float16)}},
           Out{DataType::float16, std::vector<std::int64_t>{width, width}});
  auto packed = w.op("linear", {{"x", product}, {"weight", palettized}});
  auto sum = w.op("add", {{"x", packed}, {"y", product}});
  auto planes = w.op("reshape", {{"x", sum}, {"shape", MilWriter::ints({1, rows, width})}});
  w.output("y",
           w.op("conv", {{"x", planes},
                         {"weight", w.constant(sineValues(rows * rows * 3, 1.1f), {rows, rows, 3})},
                         {"pad_type", MilWriter::s("same")}}));
  w.write(folder);
}

// A model with nothing to prepare at its load, whose prediction takes a team: a product of
// its two inputs and an addition.
void writeInputsOnlyModel(const fs::path& folder) {
  const std::int64_t n = 512;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {n, n});
  auto y = w.input("y", DataType::float32, {n, n});
  auto product = w.op("matmul", {{"x", x}, {"y", y}});
  w.output("z", w.op("add", {{"x", product}, {"y", x}}));
  w.write(folder);
}

// The inputs of writeInputsOnlyModel's model.
coreml::MLDictionaryFeatureProvider inputsOnlyModelInputs() {
  return coreml::MLDictionaryFeatureProvider(
      {{"x", floats({512, 512}, sineValues(512 * 512, 0.1f))},
       {"y", floats({512, 512}, sineValues(512 * 512, 0.2f))}});
}

// Runs the team child on `model`; its output values and what it printed, or the reason it
// failed.
struct ChildRun {
  std::string failure;
  std::string values;
  std::string printed;
  // A number the child printed after `name` ("largest-team"), or -1.
  int reported(const std::string& name) const {
    const auto at = printed.find(name + " ");
    return at == std::string::npos ? -1 : std::atoi(printed.c_str() + at + name.size() + 1);
  }
};
// The CPUs of this process's mask, as a list ("0,1,5").
std::string ownCpuList() {
  cpu_set_t own;
  CPU_ZERO(&own);
  std::string list;
  if (sched_getaffinity(0, sizeof(own), &own) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &own)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    }
  }
  return list;
}

ChildRun runTeamChild(const fs::path& model, int threads, const fs::path& out,
                      const testsupport::EnvironmentChanges& environment, int parked = 0) {
  // The child starts with this process's mask (libgomp may pin its main thread before main).
  auto changes = environment;
  changes["COREML_TEAM_CHILD_START_MASK"] = ownCpuList();
  auto result = testsupport::run({COREML_TEAM_CHILD, model.string(), std::to_string(threads),
                                  out.string(), std::to_string(parked)},
                                 {}, changes, std::chrono::seconds(120));
  if (result.exitStatus != 0) {
    return {"exit " + std::to_string(result.exitStatus) + ": " + result.err, {}, result.out};
  }
  std::ifstream file(out, std::ios::binary);
  return {{}, std::string(std::istreambuf_iterator<char>(file), {}), result.out};
}

// The largest difference between two runs' values, as a share of the largest magnitude of
// `reference`'s: a value left out of a team's work is of the order of the values themselves,
// a sum split differently a few parts in a million.
double worstDifference(const std::string& got, const std::string& reference) {
  const auto count = reference.size() / sizeof(float);
  std::vector<float> a(count), b(count);
  std::memcpy(a.data(), got.data(), count * sizeof(float));
  std::memcpy(b.data(), reference.data(), count * sizeof(float));
  double worst = 0, largest = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!std::isfinite(a[k])) return INFINITY;
    worst = std::max(worst, std::fabs(double(a[k]) - b[k]));
    largest = std::max(largest, std::fabs(double(b[k])));
  }
  return largest > 0 ? worst / largest : worst;
}

// OpenMP settings that users, containers and batch schedulers set give the team fewer threads
// than it asks for (OMP_THREAD_LIMIT always; OMP_DYNAMIC on a machine with less room than the
// team); thread limits of the process let fewer threads be created, before the load or after
// it. Each prediction still gives the values of one thread, bit for bit. OMP_NUM_THREADS and a
// passive wait, which change no team the runtime asks for, are the controls.
TEST(CpuThreadsTest, EveryOpenMpSettingAndThreadLimitGivesTheOneThreadResult) {
  TempDir dir;
  const fs::path model = dir.path() / "Team.mlmodelc";
  writeTeamModel(model);
  const testsupport::EnvironmentChanges none = {{"OMP_THREAD_LIMIT", std::nullopt},
                                                {"OMP_DYNAMIC", std::nullopt},
                                                {"OMP_NUM_THREADS", std::nullopt}};
  const fs::path inputsOnly = dir.path() / "InputsOnly.mlmodelc";
  writeInputsOnlyModel(inputsOnly);
  std::map<fs::path, std::string> reference;
  for (const auto& m : {model, inputsOnly}) {
    const ChildRun one = runTeamChild(m, 1, dir.path() / "one.bin", none);
    ASSERT_EQ(one.failure, "");
    ASSERT_EQ(one.values.size(), static_cast<std::size_t>((m == model ? 256 : 512) * 512 * 4));
    reference[m] = one.values;
  }
  struct Case {
    const char* name;
    std::string variable, value;
    int parked;
    fs::path model;
  } cases[] = {
      {"OMP_THREAD_LIMIT=2", "OMP_THREAD_LIMIT", "2", 0, model},
      {"OMP_THREAD_LIMIT=3", "OMP_THREAD_LIMIT", "3", 0, model},
      {"OMP_DYNAMIC=true", "OMP_DYNAMIC", "true", 0, model},
      {"OMP_NUM_THREADS=3", "OMP_NUM_THREADS", "3", 0, model},
      {"OMP_WAIT_POLICY=passive", "OMP_WAIT_POLICY", "passive", 0, model},
      // Room for the main thread and three more: the team is what fits.
      {"4 threads in all", "COREML_TEAM_CHILD_THREAD_LIMIT", "4", 0, model},
      // Room for the team when the model loads (which starts no region); the application's
      // own threads then take what is left before the prediction starts its first region.
      {"10 threads in all, 4 started after the load", "COREML_TEAM_CHILD_THREAD_LIMIT", "10", 4,
       inputsOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = none;
    environment[c.variable] = c.value;
    const ChildRun got = runTeamChild(c.model, 8, dir.path() / "eight.bin", environment, c.parked);
    ASSERT_EQ(got.failure, "");
    const std::string& one = reference[c.model];
    ASSERT_EQ(got.values.size(), one.size());
    EXPECT_TRUE(got.values == one) << "differs from one thread's by "
                                   << worstDifference(got.values, one) << " of the largest value";
  }
}

// An application that loads and predicts inside its own parallel region: one that libgomp
// gives a single thread (num_threads(1), if(0), any region under OMP_THREAD_LIMIT=1, one under
// OMP_DYNAMIC on a busy machine), one of four members each predicting, and regions nested in
// regions under every OMP_MAX_ACTIVE_LEVELS. Each prediction gives the values of one thread at
// top level, bit for bit.
TEST(CpuThreadsTest, PredictionsInsideTheApplicationsRegionsGiveTheOneThreadResult) {
  TempDir dir;
  const fs::path model = dir.path() / "Team.mlmodelc";
  writeTeamModel(model);
  const testsupport::EnvironmentChanges none = {
      {"OMP_THREAD_LIMIT", std::nullopt}, {"OMP_DYNAMIC", std::nullopt},
      {"OMP_NUM_THREADS", std::nullopt},  {"OMP_MAX_ACTIVE_LEVELS", std::nullopt},
      {"OMP_NESTED", std::nullopt},       {"OMP_WAIT_POLICY", std::nullopt}};
  const ChildRun one = runTeamChild(model, 1, dir.path() / "one.bin", none);
  ASSERT_EQ(one.failure, "");
  struct Case {
    const char* region;
    testsupport::EnvironmentChanges settings;
  } cases[] = {
      {"1", {}},
      {"1", {{"OMP_THREAD_LIMIT", "1"}}},
      {"1", {{"OMP_DYNAMIC", "true"}, {"OMP_NUM_THREADS", "3"}}},
      {"if0", {}},
      {"if0", {{"OMP_THREAD_LIMIT", "2"}}},
      {"if0", {{"OMP_WAIT_POLICY", "passive"}}},
      {"4", {}},
      {"4", {{"OMP_THREAD_LIMIT", "1"}}},
      {"4", {{"OMP_THREAD_LIMIT", "3"}}},
      {"4", {{"OMP_DYNAMIC", "true"}}},
      {"2x2", {}},
      {"2x2", {{"OMP_MAX_ACTIVE_LEVELS", "1"}}},
      {"2x2", {{"OMP_MAX_ACTIVE_LEVELS", "2"}, {"OMP_THREAD_LIMIT", "3"}}},
      {"2x2", {{"OMP_MAX_ACTIVE_LEVELS", "4"}, {"OMP_NUM_THREADS", "8,1"}}},
  };
  for (const auto& c : cases) {
    auto environment = none;
    environment["COREML_TEAM_CHILD_REGION"] = c.region;
    std::string name = std::string("region ") + c.region;
    for (const auto& [variable, value] : c.settings) {
      environment[variable] = value;
      name += " " + variable + "=" + *value;
    }
    SCOPED_TRACE(name);
    const ChildRun got = runTeamChild(model, 8, dir.path() / "eight.bin", environment);
    ASSERT_EQ(got.failure, "");
    ASSERT_EQ(got.values.size(), one.values.size());
    EXPECT_TRUE(got.values == one.values)
        << "differs from one thread's by " << worstDifference(got.values, one.values)
        << " of the largest value";
  }
}

// The CPUs a process may use are those of its mask (taskset, a container's cpuset), not the
// CPUs online: under a mask the default setting and a setting of eight open teams no larger
// than the mask, and a binding (OMP_PROC_BIND, OMP_PLACES) that pins libgomp's threads to
// places leaves every predicting thread and team member the process's CPUs. The default counts
// the process's CPUs, not those of the thread that loads first; a thread the program keeps to
// one CPU stays there under a binding whose places are single CPUs; places wider than the
// process's mask (GOMP_CPU_AFFINITY) put no thread outside it, and the process still runs on
// the CPUs of that mask (the main thread, and teams of them); a main thread the program keeps to
// one CPU leaves the process its CPUs (teams of the mask on another thread); a program that
// settles the wait policy under a binding has its main thread on the process's CPUs from there
// on, not on the place libgomp pinned it to. The values stay those of one thread.
TEST(CpuThreadsTest, TeamsRunOnTheCpusTheProcessMayUse) {
  TempDir dir;
  const fs::path model = dir.path() / "Team.mlmodelc";
  writeTeamModel(model);
  const testsupport::EnvironmentChanges none = {
      {"OMP_THREAD_LIMIT", std::nullopt}, {"OMP_DYNAMIC", std::nullopt},
      {"OMP_NUM_THREADS", std::nullopt},  {"OMP_PROC_BIND", std::nullopt},
      {"OMP_PLACES", std::nullopt},       {"GOMP_CPU_AFFINITY", std::nullopt}};
  const ChildRun one = runTeamChild(model, 1, dir.path() / "one.bin", none);
  ASSERT_EQ(one.failure, "");
  const int cpus = one.reported("process-cpus");
  if (cpus < 3) GTEST_SKIP() << "fewer than three CPUs: no mask smaller than the machine";
  const int mask = cpus >= 4 ? 3 : 2;
  const std::string masked = std::to_string(mask);
  enum class Expect {
    teamsWithinTheMask,          // teams of more than one, none larger than the mask
    noTeamBeyondTheMask,         // no team larger than the mask
    membersOnTheProcessCpus,     // the predicting threads and every member on all of them
    anyMembersOnTheProcessCpus,  // as membersOnTheProcessCpus, of whatever teams there were
    defaultOfTheProcess,         // the default is the process's CPUs (at most 8); teams
    keptThreadStays,             // the kept thread stays on its CPU, predicting alone
    nothingOutsideTheFirstMask,  // no thread may run outside the mask the process started with
    onTheFirstMask,              // as nothingOutsideTheFirstMask; teams and the main thread on it
    mainThreadStays,             // the kept main thread stays on its CPU; teams of the mask
    settledOnTheProcessCpus      // the main thread on the process's CPUs once the policy is set
  };
  struct Case {
    std::string name;
    int threads, predictors;
    testsupport::EnvironmentChanges settings;
    Expect expect;
  } cases[] = {
      {"default setting under a mask of " + masked,
       0,
       1,
       {{"COREML_TEAM_CHILD_CPUS", masked}},
       Expect::teamsWithinTheMask},
      {"8 threads under a mask of " + masked,
       8,
       1,
       {{"COREML_TEAM_CHILD_CPUS", masked}},
       Expect::teamsWithinTheMask},
      // Three predicting at once under a mask of three CPUs (here and under the spread binding)
      // may each be given a part of one and open no region: teams are asked of one alone.
      {"8 threads under a mask of " + masked + ", three predicting at once",
       8,
       3,
       {{"COREML_TEAM_CHILD_CPUS", masked}},
       Expect::noTeamBeyondTheMask},
      {"OMP_PROC_BIND=true", 4, 3, {{"OMP_PROC_BIND", "true"}}, Expect::membersOnTheProcessCpus},
      {"OMP_PROC_BIND=close, OMP_PLACES=cores",
       4,
       3,
       {{"OMP_PROC_BIND", "close"}, {"OMP_PLACES", "cores"}},
       Expect::membersOnTheProcessCpus},
      {"OMP_PROC_BIND=spread under a mask",
       4,
       1,
       {{"OMP_PROC_BIND", "spread"}, {"COREML_TEAM_CHILD_CPUS", masked}},
       Expect::membersOnTheProcessCpus},
      {"OMP_PROC_BIND=spread under a mask, three predicting at once",
       4,
       3,
       {{"OMP_PROC_BIND", "spread"}, {"COREML_TEAM_CHILD_CPUS", masked}},
       Expect::anyMembersOnTheProcessCpus},
      {"default setting, first loaded by a thread kept to one CPU",
       0,
       1,
       {{"COREML_TEAM_CHILD_FIRST_CALLER", "1"}},
       Expect::defaultOfTheProcess},
      {"default setting under a mask of " + masked + ", first loaded by a thread kept to one CPU",
       0,
       1,
       {{"COREML_TEAM_CHILD_FIRST_CALLER", "1"}, {"COREML_TEAM_CHILD_CPUS", masked}},
       Expect::defaultOfTheProcess},
      {"a thread kept to one CPU under OMP_PLACES=threads",
       4,
       1,
       {{"OMP_PLACES", "threads"}, {"COREML_TEAM_CHILD_KEPT", "1"}},
       Expect::keptThreadStays},
      {"GOMP_CPU_AFFINITY of every CPU under a mask of " + masked,
       4,
       3,
       {{"GOMP_CPU_AFFINITY", ownCpuList()}, {"COREML_TEAM_CHILD_CPUS", masked}},
       Expect::nothingOutsideTheFirstMask},
      {"GOMP_CPU_AFFINITY of every CPU under a mask of " + masked + ", default setting",
       0,
       1,
       {{"GOMP_CPU_AFFINITY", ownCpuList()}, {"COREML_TEAM_CHILD_CPUS", masked}},
       Expect::onTheFirstMask},
      {"default setting under a mask of " + masked + ", the main thread kept to one CPU",
       0,
       1,
       {{"COREML_TEAM_CHILD_MAIN_KEPT", "1"}, {"COREML_TEAM_CHILD_CPUS", masked}},
       Expect::mainThreadStays},
      // Before any load: the threads the program starts from here inherit the main thread's
      // CPUs, whichever of them then loads and predicts.
      {"OMP_PROC_BIND=true, the wait policy settled first thing in main",
       4,
       1,
       {{"OMP_PROC_BIND", "true"}, {"COREML_TEAM_CHILD_SETTLE", "1"}},
       Expect::settledOnTheProcessCpus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = none;
    for (const auto& [variable, value] : c.settings) environment[variable] = value;
    environment["COREML_TEAM_CHILD_PREDICTORS"] = std::to_string(c.predictors);
    const ChildRun got = runTeamChild(model, c.threads, dir.path() / "many.bin", environment);
    ASSERT_EQ(got.failure, "");
    EXPECT_TRUE(got.values == one.values)
        << "differs from one thread's by " << worstDifference(got.values, one.values)
        << " of the largest value";
    switch (c.expect) {
      case Expect::teamsWithinTheMask:
        EXPECT_GT(got.reported("largest-team"), 1) << got.printed;
        EXPECT_LE(got.reported("largest-team"), mask) << got.printed;
        break;
      case Expect::noTeamBeyondTheMask:
        EXPECT_LE(got.reported("largest-team"), mask) << got.printed;
        break;
      case Expect::membersOnTheProcessCpus:
        EXPECT_GT(got.reported("largest-team"), 1) << got.printed;
        EXPECT_GT(got.reported("process-cpus"), 1) << got.printed;
        EXPECT_EQ(got.reported("fewest-member-cpus"), got.reported("process-cpus")) << got.printed;
        break;
      case Expect::anyMembersOnTheProcessCpus:
        EXPECT_EQ(got.reported("process-cpus"), mask) << got.printed;
        EXPECT_LE(got.reported("largest-team"), mask) << got.printed;
        if (got.reported("largest-team") > 0) {
          EXPECT_EQ(got.reported("fewest-member-cpus"), mask) << got.printed;
        }
        break;
      case Expect::defaultOfTheProcess:
        EXPECT_GT(got.reported("largest-team"), 1) << got.printed;
        EXPECT_EQ(got.reported("default-threads"), std::min(got.reported("process-cpus"), 8))
            << got.printed;
        break;
      case Expect::keptThreadStays:
        EXPECT_EQ(got.reported("kept-cpus-after"), 1) << got.printed;
        EXPECT_LE(got.reported("largest-team"), 1) << got.printed;
        EXPECT_LE(got.reported("most-member-cpus"), 1) << got.printed;
        break;
      case Expect::nothingOutsideTheFirstMask:
        EXPECT_EQ(got.reported("process-cpus"), mask) << got.printed;
        EXPECT_EQ(got.reported("cpus-outside"), 0) << got.printed;
        break;
      case Expect::onTheFirstMask:
        EXPECT_EQ(got.reported("process-cpus"), mask) << got.printed;
        EXPECT_EQ(got.reported("cpus-outside"), 0) << got.printed;
        EXPECT_EQ(got.reported("main-cpus-after"), mask) << got.printed;
        EXPECT_GT(got.reported("largest-team"), 1) << got.printed;
        EXPECT_LE(got.reported("largest-team"), mask) << got.printed;
        EXPECT_EQ(got.reported("fewest-member-cpus"), mask) << got.printed;
        break;
      case Expect::mainThreadStays:
        EXPECT_EQ(got.reported("main-cpus-after"), 1) << got.printed;
        EXPECT_GT(got.reported("largest-team"), 1) << got.printed;
        EXPECT_LE(got.reported("largest-team"), mask) << got.printed;
        EXPECT_EQ(got.reported("default-threads"), mask) << got.printed;
        break;
      case Expect::settledOnTheProcessCpus:
        EXPECT_GT(got.reported("process-cpus"), 1) << got.printed;
        EXPECT_EQ(got.reported("settled-main-cpus"), got.reported("process-cpus")) << got.printed;
        break;
    }
  }
}

// A pre-forking server, or a pool of worker processes, forks once the model has predicted,
// while another thread predicts, or while the model's first prediction on another thread holds
// the runtime's locks of its weights: in the child the forking thread's libgomp workers do not
// exist, nor do the other threads the budget counted, and no lock is left held by them. The
// child's loads and predictions end (the team child gives its forked child a minute) with the
// lone thread's values, on the forking thread and on a thread the child starts, which gets a
// team.
TEST(CpuThreadsTest, AForkedChildPredictsTheOneThreadResult) {
  TempDir dir;
  const fs::path model = dir.path() / "Team.mlmodelc";
  writeTeamModel(model);
  const testsupport::EnvironmentChanges none = {
      {"OMP_THREAD_LIMIT", std::nullopt}, {"OMP_DYNAMIC", std::nullopt},
      {"OMP_NUM_THREADS", std::nullopt},  {"OMP_PROC_BIND", std::nullopt},
      {"OMP_PLACES", std::nullopt},       {"GOMP_CPU_AFFINITY", std::nullopt}};
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer cannot follow a thread started in the child of a process with threads:
  // the forked child predicts on its forking thread only.
  constexpr bool kChildStartsAThread = false;
#else
  constexpr bool kChildStartsAThread = true;
#endif
  const ChildRun one = runTeamChild(model, 1, dir.path() / "one.bin", none);
  ASSERT_EQ(one.failure, "");
  for (const char* when : {"after", "during", "packing"}) {
    SCOPED_TRACE(std::string("forked ") + when);
    auto environment = none;
    environment["COREML_TEAM_CHILD_FORK"] = when;
    const ChildRun got = runTeamChild(model, 0, dir.path() / "forked.bin", environment);
    EXPECT_EQ(got.failure, "") << got.printed;
    if (!got.failure.empty()) continue;
    EXPECT_TRUE(got.values == one.values)
        << "differs from one thread's by " << worstDifference(got.values, one.values)
        << " of the largest value";
    if (kChildStartsAThread && got.reported("process-cpus") >= 2) {
      EXPECT_GT(got.reported("fork-child-team"), 1) << got.printed;
    }
  }
}

// Workers that no prediction counts any longer do not keep their CPUs: libgomp's workers spin
// between regions for the wait policy's while, for good under OMP_WAIT_POLICY=active, and a
// thread that predicted keeps its workers for its next prediction. A while after the last
// prediction no thread of the process but the main one runs. The default policy is the
// control.
TEST(CpuThreadsTest, WorkersNoPredictionCountsDoNotSpin) {
  TempDir dir;
  const fs::path model = dir.path() / "Team.mlmodelc";
  writeTeamModel(model);
  struct Case {
    const char* name;
    testsupport::EnvironmentChanges settings;
  } cases[] = {
      {"default wait policy", {{"OMP_WAIT_POLICY", std::nullopt}}},
      {"OMP_WAIT_POLICY=active", {{"OMP_WAIT_POLICY", "active"}}},
      {"GOMP_SPINCOUNT=infinite",
       {{"OMP_WAIT_POLICY", std::nullopt}, {"GOMP_SPINCOUNT", "infinite"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = c.settings;
    environment["OMP_THREAD_LIMIT"] = std::nullopt;
    environment["OMP_DYNAMIC"] = std::nullopt;
    const ChildRun got = runTeamChild(model, 4, dir.path() / "four.bin", environment);
    ASSERT_EQ(got.failure, "");
    EXPECT_GT(got.reported("largest-team"), 1) << got.printed;
    EXPECT_EQ(got.reported("runnable-after"), 0) << got.printed;
  }
}

// An application sizes its own parallel regions with omp_set_num_threads and may let libgomp
// choose with omp_set_dynamic; a load and a prediction (which size the runtime's teams on the
// same thread) leave both as the application set them.
TEST(CpuThreadsTest, LoadAndPredictionLeaveTheCallersOpenMpSettingAlone) {
  ThreadSetting setting(4);
  TempDir dir;
  writeTeamModel(dir.path() / "Team.mlmodelc");
  // A thread of its own, so that the settings of the other tests' thread stay untouched.
  std::thread([&] {
    omp_set_num_threads(3);
    omp_set_dynamic(1);
    try {
      auto model = coreml::MLModel::load(dir.path() / "Team.mlmodelc");
      EXPECT_EQ(omp_get_max_threads(), 3) << "after the load";
      EXPECT_EQ(omp_get_dynamic(), 1) << "after the load";
      coreml::MLDictionaryFeatureProvider provider(
          {{"x", floats({256, 512}, sineValues(256 * 512, 0.1f))}});
      const int before = teamsOpened.load();
      model->prediction(provider);
      EXPECT_GT(teamsOpened.load(), before) << "the prediction took no team";
    } catch (const coreml::MLModelError& e) {
      ADD_FAILURE() << e.description();
    }
    EXPECT_EQ(omp_get_max_threads(), 3) << "after the prediction";
    EXPECT_EQ(omp_get_dynamic(), 1) << "after the prediction";
  }).join();
}

// Several predictions at once (windows of a recording on a pool of threads) share the thread
// setting: the members of all their teams together never outnumber it, so that the process
// never runs more threads than its cores, while a prediction alone still gets the whole team.
// Each prediction gives the lone prediction's values, whatever team it got.
TEST(CpuThreadsTest, PredictionsAtOnceShareTheThreadSetting) {
  constexpr int kSetting = 6;
  constexpr int kPredictors = 3;
  ThreadSetting setting(kSetting);
  TempDir dir;
  {
    // Four products of 256 x 512 by 512 x 512: each step is large enough for a team.
    MilWriter w;
    auto x = w.input("x", DataType::float32, {256, 512});
    auto h = x;
    for (int layer = 0; layer < 4; ++layer) {
      std::vector<float> weight = sineValues(512 * 512, 0.3f * static_cast<float>(layer));
      for (float& v : weight) v /= 16;
      h = w.op("linear", {{"x", h}, {"weight", w.constant(weight, {512, 512})}});
      h = w.op("tanh", {{"x", h}});
    }
    w.output("y", h);
    w.write(dir.path() / "M.mlmodelc");
  }
  auto model = coreml::MLModel::load(dir.path() / "M.mlmodelc");
  coreml::MLDictionaryFeatureProvider provider(
      {{"x", floats({256, 512}, sineValues(256 * 512, 0.1f))}});
  auto predictAlone = [&] {
    largestTeam = 0;
    return out(model->prediction(provider), "y");
  };
  const std::vector<float> alone = predictAlone();
  EXPECT_EQ(largestTeam.load(), kSetting);

  mostMembersInRegions = 0;
  std::atomic<int> ready{0};
  std::vector<std::vector<float>> results(kPredictors * 4);
  auto predictor = [&](int which) {
    ++ready;
    while (ready.load() < kPredictors) std::this_thread::yield();
    for (int k = 0; k < 4; ++k) {
      results[static_cast<std::size_t>(which * 4 + k)] = out(model->prediction(provider), "y");
    }
  };
  {
    // The test's thread is one of the predictors: it comes with the team it kept.
    std::vector<std::jthread> others;
    for (int which = 1; which < kPredictors; ++which) others.emplace_back(predictor, which);
    predictor(0);
  }
  EXPECT_LE(mostMembersInRegions.load(), kSetting);
  EXPECT_GT(mostMembersInRegions.load(), 1) << "the predictions no longer took teams";
  for (const auto& r : results) ASSERT_EQ(r, alone);

  // The others have ended: the whole team is one prediction's again.
  EXPECT_EQ(predictAlone(), alone);
  EXPECT_EQ(largestTeam.load(), kSetting);
}

// A thread that predicted and then waits (a window thread between recordings, a request
// handler between requests) holds none of the cores: a prediction on another thread gets the
// whole team, and the first thread's next prediction still gives its values.
TEST(CpuThreadsTest, AnIdleThreadThatPredictedLeavesTheTeamToTheNext) {
  constexpr int kSetting = 4;
  ThreadSetting setting(kSetting);
  TempDir dir;
  writeInputsOnlyModel(dir.path() / "M.mlmodelc");
  auto model = coreml::MLModel::load(dir.path() / "M.mlmodelc");
  coreml::MLDictionaryFeatureProvider provider = inputsOnlyModelInputs();
  std::vector<float> first, second, again;
  std::mutex mutex;
  std::condition_variable changed;
  int stage = 0;
  auto waitFor = [&](int wanted) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stage >= wanted; });
  };
  auto advance = [&] {
    std::lock_guard lock(mutex);
    ++stage;
    changed.notify_all();
  };
  int firstTeam = 0, secondTeam = 0;
  std::jthread idle([&] {
    largestTeam = 0;
    first = out(model->prediction(provider), "z");
    firstTeam = largestTeam.exchange(0);
    advance();
    waitFor(2);
    again = out(model->prediction(provider), "z");
  });
  waitFor(1);
  std::jthread([&] {
    second = out(model->prediction(provider), "z");
    secondTeam = largestTeam.load();
  }).join();
  advance();
  idle.join();
  const int cpus = std::min(kSetting, static_cast<int>(platform::usableCpuCount()));
  EXPECT_EQ(firstTeam, cpus);
  EXPECT_EQ(secondTeam, cpus) << "the idle thread kept the cores";
  EXPECT_EQ(second, first);
  EXPECT_EQ(again, first);
}

// Two threads that predicted at once and went idle (window threads between recordings) keep
// their libgomp workers, asleep, only within the part of the cores each had: a third thread's
// predictions under three CPUs, on a team of all three, leave alive no more workers than its
// own two and at most one for each idle thread (each had an even part of two). libgomp lets
// only the thread that made them end them, so the idle threads' are not ended for the third.
TEST(CpuThreadsTest, ThreadsThatPredictedAndWentIdleKeepNoWorkersBeyondTheirPart) {
  TempDir dir;
  const fs::path model = dir.path() / "Team.mlmodelc";
  writeInputsOnlyModel(model);
  const testsupport::EnvironmentChanges none = {
      {"OMP_THREAD_LIMIT", std::nullopt}, {"OMP_DYNAMIC", std::nullopt},
      {"OMP_NUM_THREADS", std::nullopt},  {"OMP_PROC_BIND", std::nullopt},
      {"OMP_PLACES", std::nullopt},       {"GOMP_CPU_AFFINITY", std::nullopt},
      {"OMP_WAIT_POLICY", std::nullopt}};
  const ChildRun one = runTeamChild(model, 1, dir.path() / "one.bin", none);
  ASSERT_EQ(one.failure, "");
  if (one.reported("process-cpus") < 3) GTEST_SKIP() << "fewer than three CPUs";
  auto environment = none;
  environment["COREML_TEAM_CHILD_CPUS"] = "3";
  environment["COREML_TEAM_CHILD_IDLE"] = "1";
  const ChildRun got = runTeamChild(model, 8, dir.path() / "idle.bin", environment);
  ASSERT_EQ(got.failure, "") << got.printed;
  EXPECT_TRUE(got.values == one.values)
      << "differs from one thread's by " << worstDifference(got.values, one.values)
      << " of the largest value";
  EXPECT_EQ(got.reported("process-cpus"), 3) << got.printed;
  EXPECT_GT(got.reported("largest-team"), 1) << got.printed;
  const int workers = got.reported("workers-after");
  EXPECT_GE(workers, 0) << got.printed;
  const int part = (3 + 1) / 2;
  EXPECT_LE(workers, 2 + 2 * (part - 1)) << got.printed;
}

// A thread that predicts in sequence (a decoder's steps, a stream's windows) runs the team
// work of its predictions itself: no other thread takes a prediction over and hands it back,
// which would cost every prediction a wake of each. Sequential predictions of different
// threads (a thread per request, per recording) each run on their own thread alike.
TEST(CpuThreadsTest, SequentialPredictionsRunTheirTeamWorkOnThePredictingThread) {
  ThreadSetting setting(4);
  if (platform::usableCpuCount() < 2) GTEST_SKIP() << "one CPU: predictions take no team";
  TempDir dir;
  writeInputsOnlyModel(dir.path() / "M.mlmodelc");
  auto model = coreml::MLModel::load(dir.path() / "M.mlmodelc");
  coreml::MLDictionaryFeatureProvider provider = inputsOnlyModelInputs();
  const std::vector<float> first = out(model->prediction(provider), "z");
  struct Case {
    const char* name;
    bool threadPerPrediction;
  };
  for (const Case& c : {Case{"one thread in sequence", false}, Case{"a thread each", true}}) {
    SCOPED_TRACE(c.name);
    std::set<long> predictors, openers;
    std::mutex mutex;
    const int teamsBefore = teamsOpened.load();
    auto predict = [&] {
      {
        std::lock_guard<std::mutex> lock(openersMutex);
        teamOpeners.clear();
      }
      EXPECT_EQ(out(model->prediction(provider), "z"), first);
      std::lock_guard<std::mutex> lock(openersMutex);
      std::lock_guard<std::mutex> own(mutex);
      predictors.insert(::syscall(SYS_gettid));
      openers.insert(teamOpeners.begin(), teamOpeners.end());
    };
    std::thread([&] {
      for (int k = 0; k < 5; ++k) {
        if (c.threadPerPrediction) {
          std::thread(predict).join();
        } else {
          predict();
        }
      }
    }).join();
    EXPECT_GT(teamsOpened.load(), teamsBefore) << "the predictions took no team";
    for (long opener : openers) {
      EXPECT_TRUE(predictors.count(opener)) << "thread " << opener << " opened a team's region";
    }
  }
}

// The runtime starts no thread of its own besides libgomp's workers, which each predicting
// thread makes: they take the signals that thread takes. An application that handles its
// signals on a thread of its own (blocking them in the others) finds them blocked in the
// workers of its predicting threads, and a synchronous fault in team work (SIGBUS from a weight
// file truncated under a loaded model, SIGSEGV) reaches the application's handler, never
// blocked.
TEST(CpuThreadsTest, TheRuntimesThreadsTakeTheSignalsOfThePredictingThread) {
  ThreadSetting setting(4);
  if (platform::usableCpuCount() < 2) GTEST_SKIP() << "one CPU: predictions take no team";
  TempDir dir;
  writeInputsOnlyModel(dir.path() / "M.mlmodelc");
  auto model = coreml::MLModel::load(dir.path() / "M.mlmodelc");
  coreml::MLDictionaryFeatureProvider provider = inputsOnlyModelInputs();
  auto blockedOf = [](const fs::path& task) {
    std::ifstream status(task / "status");
    std::string line;
    unsigned long long blocked = 0;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    return blocked;
  };
  auto tasks = [] {
    std::set<std::string> all;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      all.insert(task.path().filename().string());
    }
    return all;
  };
  const int application[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGCHLD};
  const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
  int workers = 0;
  // ThreadSanitizer starts a thread of its own, every signal blocked, as the first thread is
  // made: it is there before the count.
  std::thread([] {}).join();
  const std::set<std::string> before = tasks();
  // A thread of its own: its workers are made for it, as it blocked the signals.
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : application) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int teamsBefore = teamsOpened.load();
    out(model->prediction(provider), "z");
    EXPECT_GT(teamsOpened.load(), teamsBefore) << "the prediction took no team";
    for (const std::string& task : tasks()) {
      if (before.count(task) || task == std::to_string(::syscall(SYS_gettid))) continue;
      ++workers;
      const unsigned long long blocked = blockedOf(fs::path("/proc/self/task") / task);
      for (int signal : application) {
        EXPECT_TRUE(blocked & (1ULL << (signal - 1)))
            << "thread " << task << " takes signal " << signal << " (blocked " << std::hex
            << blocked << ")";
      }
      for (int signal : faults) {
        EXPECT_FALSE(blocked & (1ULL << (signal - 1)))
            << "thread " << task << " blocks signal " << signal << " (blocked " << std::hex
            << blocked << ")";
      }
    }
  }).join();
  EXPECT_GE(workers, 1);
}

// A step that fails after the prediction's work took a team (a product, then a value of another
// shape than declared) fails the prediction with the same error, type and text, as on the
// predicting thread alone.
TEST(CpuThreadsTest, AFailureInTeamWorkReachesTheCallerAsThrown) {
  TempDir dir;
  const fs::path folder = dir.path() / "Wrong.mlmodelc";
  fs::create_directories(folder);
  std::ofstream(folder / "model.mil") << R"MIL(program(1.3)
{
    func main<ios18>(tensor<fp32, [512, 512]> x) {
            tensor<fp32, [512, 512]> p = matmul(x = x, y = x)[name = string("p")];
            tensor<fp32, [512, 512]> q = tanh(x = p)[name = string("q")];
            tensor<fp32, [4, 4]> r = add(x = q, y = x)[name = string("r")];
    } -> (r);
})MIL";
  auto failure = [&](int threads) -> std::pair<int, std::string> {
    ThreadSetting setting(threads);
    auto model = coreml::MLModel::load(folder);
    coreml::MLDictionaryFeatureProvider provider(
        {{"x", floats({512, 512}, sineValues(512 * 512, 0.1f))}});
    try {
      model->prediction(provider);
    } catch (const coreml::MLModelError& e) {
      return {static_cast<int>(e.errorCode()), e.description()};
    } catch (const std::exception& e) {
      return {-1, e.what()};
    }
    return {-2, "no failure"};
  };
  const auto alone = failure(1);
  EXPECT_EQ(alone.first, static_cast<int>(coreml::MLModelError::Code::generic)) << alone.second;
  EXPECT_NE(alone.second.find("does not match the declared [4, 4]"), std::string::npos)
      << alone.second;
  const int teamsBefore = teamsOpened.load();
  EXPECT_EQ(failure(4), alone);
  if (platform::usableCpuCount() >= 2) {
    EXPECT_GT(teamsOpened.load(), teamsBefore) << "the product took no team";
  }
}

// mlmodel-run asked for four threads in a process that may create none: the prediction runs on
// the calling thread and gives the same values. Threaded BLAS builds and libgomp would end such
// a process at load or at the first parallel region.
TEST(CpuThreadsTest, PredictsWhenNoThreadCanBeCreated) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const std::int64_t n = 1 << 20;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {n});
  auto twice = w.op("mul", {{"x", x}, {"y", w.constant({2}, {})}});
  w.output("y", w.op("add", {{"x", twice}, {"y", x}}));
  w.write(dir.path() / "M.mlmodelc");
  std::vector<float> values(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) values[static_cast<std::size_t>(k)] = float(k % 1000);
  {
    std::string header =
        "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(n) + ",), }";
    header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
    header += '\n';
    std::ofstream o(dir.path() / "x.npy", std::ios::binary);
    o.write("\x93NUMPY\x01\x00", 8);
    const char len[2] = {static_cast<char>(header.size() & 0xFF),
                         static_cast<char>(header.size() >> 8)};
    o.write(len, 2);
    o << header;
    o.write(reinterpret_cast<const char*>(values.data()), n * 4);
  }
  const fs::path outDir = dir.path() / "out";
  fs::create_directories(outDir);
  fs::permissions(outDir, fs::perms::all);
  // The unprivileged child may not be able to reach the build folder (a checkout inside a
  // private folder), so it runs a copy kept beside its input.
  const fs::path programCopy = dir.path() / "mlmodel-run";
  fs::copy_file(fs::path(DROVAN_BINARY_DIR) / "bin" / "mlmodel-run", programCopy);
  fs::permissions(programCopy, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const std::string program = programCopy.string();
  const std::string model = (dir.path() / "M.mlmodelc").string();
  const std::string input = "x=" + (dir.path() / "x.npy").string();
  const std::string log = (dir.path() / "log.txt").string();
  const std::string outArg = outDir.string();

  // The leak checker of sanitizer builds needs a thread of its own at exit.
  std::vector<std::string> environment;
  std::string sanitizer = "ASAN_OPTIONS=detect_leaks=0";
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) {
      sanitizer = std::string(*e) + ":detect_leaks=0";
    } else {
      environment.emplace_back(*e);
    }
  }
  environment.push_back(sanitizer);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* const argv[] = {program.c_str(), model.c_str(), "--threads",    "4",    "--in",
                              input.c_str(),   "--out",       outArg.c_str(), nullptr};

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root is not bound by RLIMIT_NPROC: become an unprivileged user first.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(77);
    }
    struct rlimit one = {1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(77);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) ::_exit(78);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
    ::_exit(79);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream logFile(log);
  std::string printed((std::istreambuf_iterator<char>(logFile)), {});
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "cannot run a child as an unprivileged user with a process limit";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << printed;
  ASSERT_EQ(WEXITSTATUS(status), 0) << printed;
  std::ifstream result(outDir / "y.npy", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(result)), {});
  ASSERT_GE(all.size(), static_cast<std::size_t>(n * 4));
  std::vector<float> y(static_cast<std::size_t>(n));
  std::memcpy(y.data(), all.data() + all.size() - n * 4, n * 4);
  for (std::int64_t k = 0; k < n; k += 997) {
    ASSERT_EQ(y[static_cast<std::size_t>(k)], 3 * values[static_cast<std::size_t>(k)]) << k;
  }
}

}  // namespace
