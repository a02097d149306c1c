#include "platform/UsableCpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kNoLimit = std::numeric_limits<unsigned>::max();

// Rounded up without adding the period to the quota: the largest quota the kernel writes
// (2^63 - 1, as some container runtimes do for "no limit") would overflow the sum.
unsigned wholeCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return kNoLimit;
  const long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return cpus >= static_cast<long long>(kNoLimit) ? kNoLimit : static_cast<unsigned>(cpus);
}

// cgroup v2: "max 100000" (no limit) or "150000 100000".
unsigned limitV2(const fs::path& dir) {
  std::ifstream in(dir / "cpu.max");
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return kNoLimit;
  try {
    return wholeCpus(std::stoll(quota), period);
  } catch (const std::exception&) {
    return kNoLimit;
  }
}

// cgroup v1: cpu.cfs_quota_us is -1 when no limit is set.
unsigned limitV1(const fs::path& dir) {
  std::ifstream quotaFile(dir / "cpu.cfs_quota_us"), periodFile(dir / "cpu.cfs_period_us");
  long long quota = 0, period = 0;
  if (!(quotaFile >> quota) || !(periodFile >> period)) return kNoLimit;
  return wholeCpus(quota, period);
}

// The smallest limit from `top` down to the group `path` names. The part of the path that does
// not exist under the mount (a container that sees its own group as the root) is not read, nor
// anything from a ".." on: a group outside this namespace's root is shown as "/../..", and its
// folders are not below the mount.
template <typename Read>
unsigned smallestDownTo(const fs::path& top, const std::string& path, Read read) {
  fs::path dir = top;
  unsigned limit = read(dir);
  for (const auto& part : fs::path(path).relative_path()) {
    if (part == "..") break;
    if (part.empty() || part == ".") continue;
    dir /= part;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) break;
    limit = std::min(limit, read(dir));
  }
  return limit;
}

}  // namespace

unsigned cgroupCpuLimit(const std::string& root, const std::string& membership) {
  unsigned limit = kNoLimit;
  std::istringstream lines(membership);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"; the path may itself hold colons.
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      limit = std::min(limit, smallestDownTo(fs::path(root), path, limitV2));
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "cpu") continue;
      // Mounted under the joined controller names ("cpu,cpuacct") or under "cpu" alone.
      for (const std::string& mount : {controllers, std::string("cpu")}) {
        const fs::path top = fs::path(root) / mount;
        std::error_code ec;
        if (!fs::is_directory(top, ec)) continue;
        limit = std::min(limit, smallestDownTo(top, path, limitV1));
        break;
      }
    }
  }
  return limit == kNoLimit ? 0 : limit;
}

namespace {

// `cpus` (0: none could be read) lowered to the control group's limit.
unsigned withinCgroupLimit(unsigned cpus) {
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  if (const unsigned limit = processCgroupCpuLimit(); limit > 0) cpus = std::min(cpus, limit);
  return std::max(1u, cpus);
}

// The CPUs of the masks of all the process's threads together (0 when none can be read).
unsigned cpusOfAllThreads() {
  cpu_set_t all;
  CPU_ZERO(&all);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    pid_t thread = 0;
    try {
      thread = static_cast<pid_t>(std::stol(task.path().filename().string()));
    } catch (const std::exception&) {
      continue;
    }
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // A thread that has just ended can no longer be asked.
    if (sched_getaffinity(thread, sizeof(mask), &mask) == 0) CPU_OR(&all, &all, &mask);
  }
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof(own), &own) == 0) CPU_OR(&all, &all, &own);
  return static_cast<unsigned>(CPU_COUNT(&all));
}

}  // namespace

unsigned processCgroupCpuLimit() {
  std::ifstream file("/proc/self/cgroup");
  const std::string membership((std::istreambuf_iterator<char>(file)), {});
  return cgroupCpuLimit("/sys/fs/cgroup", membership);
}

unsigned usableCpuCount() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  return withinCgroupLimit(
      sched_getaffinity(0, sizeof(mask), &mask) == 0 ? static_cast<unsigned>(CPU_COUNT(&mask)) : 0);
}

unsigned processCpuCount() { return withinCgroupLimit(cpusOfAllThreads()); }

}  // namespace platform
