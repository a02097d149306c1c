#include <gtest/gtest.h>
#include <sched.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "files/TempDir.h"
#include "platform/UsableCpus.h"

namespace {

namespace fs = std::filesystem;

// Control-group hierarchies as the kernel mounts them (files of a few folders), each with the
// membership line the process reads, and the CPUs the limit leaves: cgroup v2's cpu.max
// ("max", or quota and period), cgroup v1's CFS quota (-1 for none), limits on a parent group,
// a container that sees its own group as the root, and a quota of a fraction of a CPU. A quota
// too large to count is no limit, and a group shown outside the namespace ("/../..") reads
// nothing beside the mount (`outside`: files of the folder that holds the mount).
TEST(UsableCpusTest, CgroupLimitIsTheSmallestQuotaAlongThePathRoundedUp) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string membership;
    unsigned cpus;
    std::map<std::string, std::string> outside = {};
  } cases[] = {
      {"v2 without a limit", {{"app/cpu.max", "max 100000\n"}}, "0::/app\n", 0},
      {"v2 of 2.5 CPUs", {{"app/cpu.max", "250000 100000\n"}}, "0::/app\n", 3},
      {"v2 of half a CPU", {{"app/cpu.max", "50000 100000\n"}}, "0::/app\n", 1},
      {"v2 limit on the parent",
       {{"user/cpu.max", "300000 100000\n"}, {"user/app/cpu.max", "max 100000\n"}},
       "0::/user/app\n",
       3},
      {"v2 container seeing its group as the root",
       {{"cpu.max", "200000 100000\n"}},
       "0::/docker/abc\n",
       2},
      {"v1 cpu,cpuacct without a quota",
       {{"cpu,cpuacct/app/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/app\n2:memory:/app\n",
       0},
      {"v1 cpu,cpuacct of 4 CPUs",
       {{"cpu,cpuacct/app/cpu.cfs_quota_us", "400000\n"},
        {"cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/app\n",
       4},
      {"v1 mounted as cpu alone",
       {{"cpu/cpu.cfs_quota_us", "150000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       "1:cpu:/\n",
       2},
      {"no readable file", {}, "0::/app\n", 0},
      {"v2 quota of the largest value",
       {{"app/cpu.max", "9223372036854775807 100000\n"}},
       "0::/app\n",
       0},
      {"v1 quota of the largest value",
       {{"cpu/app/cpu.cfs_quota_us", "9223372036854775807\n"},
        {"cpu/app/cpu.cfs_period_us", "100000\n"}},
       "3:cpu:/app\n",
       0},
      {"v2 group outside the namespace", {}, "0::/../..\n", 0, {{"cpu.max", "100000 100000\n"}}},
      {"v2 group outside the namespace, limit at the root",
       {{"cpu.max", "200000 100000\n"}},
       "0::/../../app\n",
       2,
       {{"cpu.max", "100000 100000\n"}, {"app/cpu.max", "100000 100000\n"}}},
      {"v1 group outside the namespace",
       {},
       "4:cpu:/../../app\n",
       0,
       {{"app/cpu.cfs_quota_us", "100000\n"}, {"app/cpu.cfs_period_us", "100000\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir base;
    const fs::path root = base.path() / "a" / "b" / "mount";
    auto write = [](const fs::path& folder, const std::map<std::string, std::string>& files) {
      for (const auto& [path, text] : files) {
        fs::create_directories((folder / path).parent_path());
        std::ofstream(folder / path) << text;
      }
    };
    write(root, c.files);
    write(root.parent_path(), c.outside);
    fs::create_directories(root / "app");
    fs::create_directories(root / "cpu");
    EXPECT_EQ(platform::cgroupCpuLimit(root.string(), c.membership), c.cpus);
  }
}

// A thread kept to one CPU (as under taskset) may use one, whatever the CPUs online; the
// process's CPUs stay those of its initial thread, whichever thread asks.
TEST(UsableCpusTest, CountsOnlyTheCpusOfTheThreadsMask) {
  unsigned kept = 0, process = 0;
  std::thread([&] {
    cpu_set_t mask, one;
    CPU_ZERO(&mask);
    CPU_ZERO(&one);
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    kept = platform::usableCpuCount();
    process = platform::processCpuCount();
  }).join();
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(process, platform::usableCpuCount());
  EXPECT_GE(platform::usableCpuCount(), 1u);
}

// The initial thread kept to one CPU later (an event or audio loop; `taskset -p` without `-a`)
// leaves the process the CPUs its other threads keep, whichever thread asks.
TEST(UsableCpusTest, TheProcessKeepsItsCpusWhenTheInitialThreadIsKeptToOne) {
  cpu_set_t mask, one;
  CPU_ZERO(&mask);
  CPU_ZERO(&one);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  if (CPU_COUNT(&mask) < 2) GTEST_SKIP() << "one CPU: no mask smaller than the process's";
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  const unsigned process = platform::processCpuCount();
  std::mutex mutex;
  std::condition_variable changed;
  bool kept = false;
  unsigned fromOther = 0;
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return kept; });
    fromOther = platform::processCpuCount();
  });
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const unsigned usable = platform::usableCpuCount();
  const unsigned fromInitial = platform::processCpuCount();
  {
    std::lock_guard<std::mutex> lock(mutex);
    kept = true;
  }
  changed.notify_all();
  other.join();
  ASSERT_EQ(sched_setaffinity(0, sizeof(mask), &mask), 0);
  EXPECT_EQ(usable, 1u);
  EXPECT_EQ(fromInitial, process);
  EXPECT_EQ(fromOther, process);
}

}  // namespace
