// Resident memory of this process for the scaling benchmarks: the peak since the last reset
// (Linux's VmHWM, which writing 5 to /proc/self/clear_refs resets) and the current size.
#pragma once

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
