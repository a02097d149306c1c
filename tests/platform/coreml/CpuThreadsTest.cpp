// The runtime's one thread team: work split without gaps, the same workers every time, small
// work on the caller, and a process that may not create threads still predicting.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "ModelTestSupport.h"
#include "coreml/CpuThreads.h"
#include "mil/OpsCommon.h"

using namespace coreml_test;
using mlmodel::DataType;
using mlmodel::MilWriter;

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
