#pragma once

namespace coreml {

// The number of threads a prediction may use (at least 1): the runtime's kernels and oneDNN
// share the OpenMP (libgomp) team of the predicting thread, made once per calling thread and
// kept; BLAS runs on the caller. The work of a prediction or load runs on the calling thread
// and the workers of its team, and on no other thread (the runtime starts none of its own):
// a thread that predicts in sequence hands nothing over. Small steps (under about a million
// multiply-adds: all of a voice-activity network's) run on the caller alone, with no team.
// libgomp's workers are made by the predicting thread and take the signals it takes. When the
// process cannot create that many threads (RLIMIT_NPROC, a pids cgroup), the team is what it can
// create, down to the caller alone, and no larger than OMP_THREAD_LIMIT; the workers are made when
// the team is sized, so that threads the application starts later do not leave libgomp (which ends
// the process when it cannot create one) short. In programs that called settleThreadWaitPolicy it
// is also no larger than the cores other programs leave free. Between parallel regions libgomp's
// workers spin for a while and then sleep; how long is read from OMP_WAIT_POLICY / GOMP_SPINCOUNT
// once, when the library loads (see settleThreadWaitPolicy). Predictions (and loads) in progress
// share this many threads: each is offered an even part, one alone gets them all, and the members
// of all their teams together stay within it (a prediction that finds none left runs on its own
// thread); a thread that predicted before and is idle holds none (its workers, asleep, are kept for
// its next prediction while they fit its part of the cores as that prediction ends; a load ends
// them). libgomp lets only the thread that made them end them: an idle thread's kept workers count
// for libgomp until that thread predicts again or ends, and where the workers it counts outnumber
// the CPUs it spins less between every team's regions (threads that predicted at once and went
// idle, then a team as large as the cores on another thread). A prediction or load made inside the
// application's own parallel region runs on its thread alone.
//
// CPUs. The default, the budget above and the free-core rule count the process's CPUs: those
// of the masks of all its threads together (a thread the program keeps to fewer CPUs, its
// initial thread included, does not lower them while another thread keeps them; under an
// OpenMP binding, which pins the initial thread, the CPUs libgomp counts from the mask the
// process started with: omp_get_num_procs), lowered to the control group's CPU limit; whichever
// thread loads or predicts first. A team is never larger than the CPUs the predicting thread
// itself may run on (its mask, lowered to that limit).
//
// What the runtime does to threads' CPU masks, only under an OpenMP binding (OMP_PROC_BIND,
// OMP_PLACES, GOMP_CPU_AFFINITY), whose libgomp pins threads to places:
// - settleThreadWaitPolicy, called on the process's initial thread, or else the first load or
//   prediction made there (outside its parallel regions), gives that thread, where libgomp
//   pinned it to its first place as it loaded, all the process's CPUs, for good: threads it
//   starts afterwards inherit them (a program that calls settleThreadWaitPolicy first thing in
//   main runs every thread it starts on them, whichever thread loads and predicts). As the
//   master of the application's own bound regions it then runs on those CPUs too. Nothing is
//   done before main.
// - A thread on the CPUs of the first place alone (started from the initial thread before the
//   runtime first ran there, it inherited libgomp's pin; or libgomp pinned it at its first
//   parallel region) runs on the process's CPUs while it loads or predicts, and is put back
//   after. A thread the program itself keeps to exactly those CPUs is treated alike.
// - Any other thread that loads or predicts keeps its own mask: a thread the program keeps to
//   some CPUs (one CPU included) stays on them, and where libgomp pins a thread to a place at
//   the runtime's first region on it (or oneDNN's), it is put back on the CPUs it had.
// - The workers of the runtime's teams (libgomp's, which it pins to places) run on the
//   predicting thread's CPUs within the process's (as the rules above leave them while it
//   predicts).
// - Where the places hold CPUs outside the mask the process started with (GOMP_CPU_AFFINITY
//   wider than it), which CPUs that mask held cannot be told; libgomp still counts them
//   (omp_get_num_procs). The process's CPUs in the rules above are then those of the first
//   places, as many as libgomp counts: the mask itself where it is the start of the list (0-3
//   of GOMP_CPU_AFFINITY=0-7 under a mask of 0-3), else CPUs outside it (0-3 under a mask of
//   4-7), where libgomp's own teams of that many go too. The initial thread, the threads it
//   starts and the runtime's teams run on those, not on the first place alone.
//
// fork(): in the child, the thread that forked runs its loads and predictions alone (libgomp's
// pool of that thread names workers the child does not have); threads the child starts get
// teams of their own, the parent's threads counting for nothing. The fork waits for the runtime's
// locks that loads and predictions on other threads hold, so that the child finds none taken; a
// state (MLState) that a prediction on another thread was using stays taken in the child.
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
