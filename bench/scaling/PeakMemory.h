// Measures for the scaling benchmarks: resident memory of this process, the peak since the
// last reset (Linux's VmHWM, which writing 5 to /proc/self/clear_refs resets) and the current
// size; and the calling thread's CPU time, which a machine busy with other work disturbs less
// than the wall clock.
#pragma once

#include <time.h>

#include <fstream>
#include <string>

namespace scaling {

// The field ("VmHWM" or "VmRSS") of /proc/self/status in MB, or 0 when it cannot be read.
inline double residentMb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0.0;
}

inline double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The CPU time of every thread of the process, for paths that run work on other threads.
inline double processSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Peak resident memory while `run` runs, beyond what was resident before it, in MB.
template <class Run>
double peakGrowthMb(Run&& run) {
  resetPeak();
  const double before = residentMb("VmRSS");
  run();
  return residentMb("VmHWM") - before;
}

}  // namespace scaling
