#pragma once

namespace coreml {

// The number of threads the runtime's kernels and the BLAS library may use (at least 1).
// Process-wide; the default is the machine's core count, at most 8.
void setCpuThreadCount(int threads);
int cpuThreadCount();

}  // namespace coreml
