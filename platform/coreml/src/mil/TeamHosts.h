#pragma once

#include <sched.h>

#include <functional>

namespace coreml::mil {

// Threads the runtime owns ("hosts") on which predictions and loads do the work that takes a
// team. libgomp keeps a pool of workers per calling thread and lets only that thread end it:
// an application's thread that predicted and went idle would keep its workers out of reach,
// and libgomp, counting them, holds more threads than CPUs and cuts every team's spin. A host
// that is idle can be told to end its workers whenever the workers the hosts keep, with the
// teams at work, would outnumber the process's cores.
//
// A host is chosen as the work starts: an idle one whose workers were made under the caller's
// CPUs (the same workers serve the sequential predictions of different threads), else an idle
// one without workers, else a new one (at most four per core of the process), else an idle one
// whose workers are ended first. The work runs on the caller's CPUs, with the caller's thread
// state (the memory lease of the prediction, the element limit of a load, the rewrites
// setting, the prediction's share of the cores); the caller waits, and an exception thrown by
// the work reaches it as it was thrown.

// Runs `work` on a host and returns true; returns false, without running it, where the calling
// thread may have no team (inside a parallel region, the thread that forked the process, one
// thread or one CPU), where it is a host itself (nested work stays where it is) or where no
// host can take it (the most hosts are busy, or no thread could be started).
bool runOnTeamHost(const std::function<void()>& work);

// Whether the calling thread is one of the hosts.
bool onTeamHost();

// The hosts started so far in this process (for the tests, which tell libgomp's workers from
// the other threads).
int teamHostsStarted();

// fork() handlers, called by those of CpuThreads.cpp after its own locks and before the
// budget's: the pool's lock is held across the fork; in the child the pool forgets every
// host (their threads are the parent's), so that the child's threads get hosts of their own.
void holdHostsAcrossFork();
void releaseHostsAfterFork();
void forgetHostsInChild();

// From CpuThreads.cpp. Whether the calling thread may have a team at all: outside any parallel
// region, not the thread that forked the process, a setting and a process of more than one
// CPU, and more than one CPU for the thread itself.
bool callerMayTakeATeam();
// The cores the budget shares out now (the setting within the process's CPUs, the cores other
// processes leave free and OMP_THREAD_LIMIT), as a team is sized.
int budgetCoresNow();
// The CPUs the calling thread may run on, as its teams are sized.
int usableCoresOfThread();
// Has the next team sizing look at the calling thread's CPUs anew (its mask was changed).
void lookAtUsableCoresAnew();
// The members of the team whose libgomp workers the calling thread keeps (1: none).
int workersKeptByThread();

}  // namespace coreml::mil
