#pragma once

namespace coreml {

// The number of threads a prediction may use (at least 1): the runtime's kernels and oneDNN
// share the OpenMP (libgomp) team of the predicting thread, made once per calling thread and
// kept; BLAS runs on the caller. Small operations run on the caller alone. When the process
// cannot create that many threads (RLIMIT_NPROC), the team is what it can create, down to
// the caller alone. Between predictions libgomp's workers spin for its default spin count
// (a few milliseconds, read from OMP_WAIT_POLICY / GOMP_SPINCOUNT when the library loads)
// and then sleep; OMP_WAIT_POLICY=passive makes them sleep at once.
// Process-wide; the default is the machine's core count, at most 8.
void setCpuThreadCount(int threads);
int cpuThreadCount();

}  // namespace coreml
