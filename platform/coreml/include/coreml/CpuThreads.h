#pragma once

namespace coreml {

// The number of threads a prediction may use (at least 1): the runtime's kernels and oneDNN
// share the OpenMP (libgomp) team of the predicting thread, made once per calling thread and
// kept; BLAS runs on the caller. Small operations run on the caller alone. When the process
// cannot create that many threads (RLIMIT_NPROC), the team is what it can create, down to
// the caller alone. Between parallel regions libgomp's workers spin for a while and then
// sleep; how long is read from OMP_WAIT_POLICY / GOMP_SPINCOUNT once, when the library loads
// (see settleThreadWaitPolicy).
// Process-wide; the default is the machine's core count, at most 8.
void setCpuThreadCount(int threads);
int cpuThreadCount();

// libgomp's default is to spin for milliseconds after every parallel region: between
// predictions that burns cores the rest of the desktop wants, and on a busy machine every
// region then waits for spinning team members that are not running. Programs call this first
// thing in main: when neither OMP_WAIT_POLICY nor GOMP_SPINCOUNT is set it sets a short spin
// (about ten microseconds, enough to bridge consecutive operations of one prediction, after
// which a worker sleeps: no core stays busy between predictions) and runs the program again
// so that libgomp reads it. When the program cannot be run again it simply goes on.
void settleThreadWaitPolicy(char** argv);

}  // namespace coreml
