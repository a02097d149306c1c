#pragma once

#include <string>

namespace platform {

// The CPUs the calling thread may do work on: its affinity mask (taskset, a container's
// cpuset), lowered to the CPU limit of the process's control group where one is set (cgroup
// v2 `cpu.max`, or cgroup v1's CFS quota; quota over period, rounded up). At least 1.
// Thread pools and teams that do CPU work are sized from this, not from the CPUs online: a
// process held to three CPUs that starts eight busy threads makes each wait for the others.
// Read anew on every call (a few small files).
unsigned usableCpuCount();

// The CPUs the process may do work on, whichever thread asks: those of the masks of all its
// threads together (a process started under a mask, or kept to one by its parent, has that mask
// on every thread; a thread the program keeps to fewer CPUs later, its initial thread included
// — an event or audio loop, `taskset -p` without `-a` — does not lower it while another thread
// keeps them), lowered to the control group's CPU limit as above. At least 1. Read anew on
// every call (one system call per thread). An OpenMP binding has libgomp pin the initial thread
// to one place as it loads: code that runs with one reads the process's CPUs from libgomp
// instead (omp_get_num_procs).
unsigned processCpuCount();

// The CPU limit in whole CPUs (rounded up) of the control group that `membership` (the text
// of /proc/self/cgroup) names under the hierarchy mounted at `root` (/sys/fs/cgroup), the
// smallest along its path up to the root; 0 when none is set, nothing can be read or the quota
// is too large to count. Nothing outside `root` is read (a path with ".." stops there).
unsigned cgroupCpuLimit(const std::string& root, const std::string& membership);

// cgroupCpuLimit of this process (its /proc/self/cgroup under /sys/fs/cgroup): 0 when none.
unsigned processCgroupCpuLimit();

}  // namespace platform
