#pragma once

namespace coreml {

// The number of threads a prediction may use (at least 1): the runtime's kernels and oneDNN
// share the OpenMP (libgomp) team of the predicting thread, made once per calling thread and
// kept; BLAS runs on the caller. Small steps (under about a million multiply-adds: all of a
// voice-activity network's) run on the caller alone, with no team. When the process cannot
// create that many threads (RLIMIT_NPROC, a pids cgroup), the team is what it can create, down
// to the caller alone, and no larger than OMP_THREAD_LIMIT; the workers are made when the team
// is sized, so that threads the application starts later do not leave libgomp (which ends the
// process when it cannot create one) short. In programs that called settleThreadWaitPolicy
// it is also no larger than the cores other programs leave free. Between parallel regions
// libgomp's workers spin for a while and then sleep; how long is read from OMP_WAIT_POLICY /
// GOMP_SPINCOUNT once, when the library loads (see settleThreadWaitPolicy).
// Predictions (and loads) in progress share this many threads: each is offered an even
// part, one alone gets them all, and the members of all their teams together stay within it
// (a prediction that finds none left runs on its own thread); a thread that predicted before
// and is idle holds none. A team is never larger than the CPUs the predicting thread may run
// on (its affinity mask, lowered to the control group's CPU limit). A prediction or load made
// inside the application's own parallel region runs on its thread alone. Under an OpenMP
// binding (OMP_PROC_BIND, OMP_PLACES) the predicting threads and their teams' workers run on
// all the process's CPUs rather than on the places libgomp pins them to.
// Process-wide; the default is the CPUs the process may use, at most 8.
void setCpuThreadCount(int threads);
int cpuThreadCount();

// libgomp's default spin after every parallel region depends on its build and on whether the
// team outnumbers the cores. Programs call this first thing in main: when neither
// OMP_WAIT_POLICY nor GOMP_SPINCOUNT is set it sets a spin of about nine milliseconds (enough
// to bridge the gaps between the parallel regions of one prediction and between a run's
// predictions, after which a worker sleeps: no core stays busy once a run is over) and runs the
// program again so that libgomp reads it. When the program cannot be run again it simply goes
// on. From then on a prediction's team is no larger than the cores that other processes'
// runnable threads leave free (looked at a few times a second): on a busy machine a team member
// waiting for a core holds up every region, and the spinning of the others keeps it waiting.
void settleThreadWaitPolicy(char** argv);

}  // namespace coreml
