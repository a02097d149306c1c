#include "mil/TeamHosts.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "mil/CompiledFunction.h"
#include "mil/CoreBudget.h"
#include "mil/OpsCommon.h"
#include "mil/Tensor.h"
#include "mil/TensorArena.h"

namespace coreml::mil {

int processCores();

namespace {

// What the caller's thread holds that the work reads, taken to the host for the job and
// given back after.
struct CarriedState {
  ArenaRun* arena = nullptr;
  ElementLimitOfThread elementLimit;
  int rewrites = -1;
  ShareOfThread share;
};

struct Job {
  const std::function<void()>* work = nullptr;
  cpu_set_t cpus;
  bool cpusKnown = false;
  CarriedState state;
  std::exception_ptr error;
};

// The hand-overs wait on the futexes of two counters (never on the pool's lock, which a thread
// woken would take next and might find held): what a sleeping host or caller needs is a single
// wake. A host is never destroyed, so a counter is touched safely after the job it ends.
struct Host {
  // Written under the pool's lock; read without it by the host while it looks for work.
  std::atomic<Job*> job{nullptr};
  // Told to end its workers while idle.
  std::atomic<bool> endWorkers{false};
  // Counts what was posted to the host (a job, an end of its workers): it sleeps on it.
  std::atomic<std::uint32_t> posts{0};
  // Counts the jobs it has finished, raised under the pool's lock as the job is let go: the
  // caller waits for it to pass the count it read as it posted the job.
  std::atomic<std::uint32_t> finished{0};
  // The members of the team whose workers it keeps (1: none), and the CPUs they were made on.
  int workersMade = 1;
  cpu_set_t workerCpus;
  // When it last finished a job (the pool's count of jobs), for ending the least recently
  // used workers first.
  std::uint64_t lastUsed = 0;
};

// Never destroyed: hosts are parked in it until the process ends, and a fork child forgets
// them without touching their threads.
struct Pool {
  std::mutex mutex;
  std::vector<Host*> hosts;
  // Those of the parent, in a fork child: kept, never used.
  std::vector<Host*> parents;
  std::uint64_t jobs = 0;
  int started = 0;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

thread_local bool isHost = false;

bool threadCpus(cpu_set_t& cpus) {
  CPU_ZERO(&cpus);
  return pthread_getaffinity_np(pthread_self(), sizeof(cpus), &cpus) == 0;
}

CarriedState install(const CarriedState& carried) {
  CarriedState own;
  own.arena = arenaRunOfThread();
  own.elementLimit = elementLimitOfThread();
  own.rewrites = rewritesOverrideOfThread();
  setArenaRunOfThread(carried.arena);
  setElementLimitOfThread(carried.elementLimit);
  setRewritesOverrideOfThread(carried.rewrites);
  putShare(carried.share);
  return own;
}

// The job's state as it left it (the element limit's flag may have been set), with the
// host's own put back. The end of the share's time on this thread applies the budget's rules
// to the host's workers.
CarriedState giveBack(const CarriedState& own) {
  CarriedState left;
  left.arena = arenaRunOfThread();
  left.elementLimit = elementLimitOfThread();
  left.rewrites = rewritesOverrideOfThread();
  left.share = takeShare(true);
  setArenaRunOfThread(own.arena);
  setElementLimitOfThread(own.elementLimit);
  setRewritesOverrideOfThread(own.rewrites);
  return left;
}

void runJob(Host& host, Job& job) {
  cpu_set_t current;
  if (job.cpusKnown && threadCpus(current) && !CPU_EQUAL(&current, &job.cpus) &&
      pthread_setaffinity_np(pthread_self(), sizeof(job.cpus), &job.cpus) == 0) {
    lookAtUsableCoresAnew();
  }
  // Workers made on other CPUs would run the team there: they are made anew.
  if (host.workersMade > 1 && job.cpusKnown && !CPU_EQUAL(&host.workerCpus, &job.cpus)) {
    endThreadWorkers();
  }
  const CarriedState own = install(job.state);
  try {
    // A pin that libgomp makes at the host's first region is undone as it ends.
    const UnpinnedScope unpinned;
    (*job.work)();
  } catch (...) {
    job.error = std::current_exception();
  }
  job.state = giveBack(own);
}

// Looks for `ready` for about `micros` microseconds; whether it became ready. Waking a thread
// that sleeps in the kernel takes tens of microseconds where an idle CPU must be woken (a
// virtual machine's most of all): as much as a decoder step's work on a team. The hand-over and
// the way back are therefore looked for a while before either side sleeps. `yielding` gives the
// CPU away between looks, to a thread that needs it (the caller a host wakes, whose team's other
// members spin in libgomp on the other CPUs); else the look spins.
template <typename Ready>
bool lookFor(int micros, bool yielding, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  for (;;) {
    if (yielding) {
      if (ready()) return true;
      sched_yield();
    } else {
      for (int k = 0; k < 64; ++k) {
        if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

// How long a host that finished a job looks for the next one before it sleeps (the next step
// of a decoder loop, the next window of a stream), yielding, and how long a caller looks for its
// job's end before it sleeps. The caller looks only where its team leaves a CPU free: a caller
// that spins on a CPU a member needs holds up every region of the team (a member waiting for
// the CPU makes the others wait for it, for as long as the scheduler gives the caller).
constexpr int kHostSpinMicros = 1000;
constexpr int kCallerSpinMicros = 200;

void* hostMain(void* raw) {
  auto* host = static_cast<Host*>(raw);
  isHost = true;
  pthread_setname_np(pthread_self(), "coreml-host");
  Pool& p = pool();
  auto posted = [host] {
    return host->job.load(std::memory_order_acquire) != nullptr ||
           host->endWorkers.load(std::memory_order_acquire);
  };
  for (;;) {
    std::uint32_t seen = host->posts.load(std::memory_order_acquire);
    if (!posted() && !lookFor(kHostSpinMicros, true, posted)) {
      while (!posted()) {
        host->posts.wait(seen, std::memory_order_acquire);
        seen = host->posts.load(std::memory_order_acquire);
      }
    }
    std::unique_lock<std::mutex> lock(p.mutex);
    Job* job = host->job.load(std::memory_order_relaxed);
    const bool end = host->endWorkers.exchange(false);
    lock.unlock();
    if (end) endThreadWorkers();
    if (job) runJob(*host, *job);
    lock.lock();
    host->workersMade = workersKeptByThread();
    if (job) {
      if (host->workersMade > 1 && job->cpusKnown) host->workerCpus = job->cpus;
      host->lastUsed = ++p.jobs;
      host->job.store(nullptr, std::memory_order_relaxed);
      // From here the caller owns the job again: it is not touched after.
      host->finished.fetch_add(1, std::memory_order_release);
      lock.unlock();
      host->finished.notify_all();
    }
  }
  return nullptr;
}

// Starts a host, parked; null when no thread can be started.
Host* startHost(Pool& p) {
  auto* host = new Host;
  CPU_ZERO(&host->workerCpus);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A host, and the libgomp workers it makes, never take one of the application's signals,
  // whichever thread started it: a program that handles them on threads of its own chooses
  // which by blocking them in the others.
  sigset_t all, callers;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &callers);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attr, hostMain, host) == 0;
  pthread_sigmask(SIG_SETMASK, &callers, nullptr);
  pthread_attr_destroy(&attr);
  if (!started) {
    delete host;
    return nullptr;
  }
  p.hosts.push_back(host);
  ++p.started;
  return host;
}

bool idle(const Host* host) { return host->job == nullptr && !host->endWorkers; }

// An idle host whose workers were made on `cpus`, else one without workers, else a new one,
// else one whose workers (made on other CPUs) it ends first; null when every host is busy
// and no more may be started.
Host* chooseHost(Pool& p, const cpu_set_t& cpus, bool cpusKnown) {
  Host* warm = nullptr;
  Host* empty = nullptr;
  Host* other = nullptr;
  for (Host* host : p.hosts) {
    if (host->job != nullptr) continue;
    if (host->workersMade <= 1 || host->endWorkers) {
      if (!empty) empty = host;
    } else if (cpusKnown && CPU_EQUAL(&host->workerCpus, &cpus)) {
      // The most recently used: its workers are the likeliest still to spin.
      if (!warm || host->lastUsed > warm->lastUsed) warm = host;
    } else if (!other || host->lastUsed < other->lastUsed) {
      other = host;
    }
  }
  if (warm) return warm;
  if (empty) return empty;
  if (static_cast<int>(p.hosts.size()) < 4 * std::max(1, processCores())) {
    if (Host* fresh = startHost(p)) return fresh;
  }
  return other;
}

// The workers kept by idle hosts, with the members counted for the work in progress and the
// team the new job may take, within the cores of the budget: where they would be more, idle
// hosts end theirs, the least recently used first. libgomp counts every worker it keeps, and
// holding more threads than CPUs it cuts the spin of every team.
void endIdleWorkersBeyondTheCores(Pool& p, const Host* chosen, const ShareOfThread& share,
                                  int cores) {
  const BudgetUse use = budgetInUse();
  // A load's share starts on the host.
  const int jobTeam =
      share.depth > 0
          ? share.team
          : std::min({cores, usableCoresOfThread(), evenPart(cores, use.participants + 1)});
  const int chosenKept = chosen->endWorkers ? 1 : chosen->workersMade;
  int demand = use.held - (share.depth > 0 ? share.team : 0) + std::max(jobTeam, chosenKept);
  for (const Host* host : p.hosts) {
    if (host != chosen && idle(host)) demand += host->workersMade - 1;
  }
  while (demand > cores) {
    Host* oldest = nullptr;
    for (Host* host : p.hosts) {
      if (host != chosen && idle(host) && host->workersMade > 1 &&
          (!oldest || host->lastUsed < oldest->lastUsed)) {
        oldest = host;
      }
    }
    if (!oldest) break;
    demand -= oldest->workersMade - 1;
    oldest->endWorkers.store(true, std::memory_order_release);
    oldest->posts.fetch_add(1, std::memory_order_release);
    oldest->posts.notify_one();
  }
}

}  // namespace

bool onTeamHost() { return isHost; }

int teamHostsStarted() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.started;
}

bool runOnTeamHost(const std::function<void()>& work) {
  if (isHost || !callerMayTakeATeam()) return false;
  Job job;
  job.work = &work;
  job.cpusKnown = threadCpus(job.cpus);
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  Host* host = chooseHost(p, job.cpus, job.cpusKnown);
  if (!host) return false;
  job.state.arena = arenaRunOfThread();
  job.state.elementLimit = elementLimitOfThread();
  job.state.rewrites = rewritesOverrideOfThread();
  job.state.share = takeShare(false);
  const int cores = budgetCoresNow();
  growShare(job.state.share, std::min(cores, usableCoresOfThread()), cores);
  endIdleWorkersBeyondTheCores(p, host, job.state.share, cores);
  const std::uint32_t ticket = host->finished.load(std::memory_order_relaxed);
  host->job.store(&job, std::memory_order_release);
  // A load's team is sized on the host: it is not looked for.
  const bool cpuLeft = job.state.share.depth > 0 &&
                       job.state.share.team < std::min(processCores(), usableCoresOfThread());
  lock.unlock();
  host->posts.fetch_add(1, std::memory_order_release);
  host->posts.notify_one();
  auto done = [host, ticket] { return host->finished.load(std::memory_order_acquire) != ticket; };
  if (!cpuLeft || !lookFor(kCallerSpinMicros, false, done)) {
    while (!done()) host->finished.wait(ticket, std::memory_order_acquire);
  }
  setElementLimitOfThread(job.state.elementLimit);
  putShare(job.state.share);
  if (job.error) std::rethrow_exception(job.error);
  return true;
}

void holdHostsAcrossFork() { pool().mutex.lock(); }

void releaseHostsAfterFork() { pool().mutex.unlock(); }

void forgetHostsInChild() {
  Pool& p = pool();
  // The hosts' threads, and their workers, stay in the parent: their records are left as
  // they are (a condition variable a parent's thread waited on is never used again).
  p.parents.insert(p.parents.end(), p.hosts.begin(), p.hosts.end());
  p.hosts.clear();
  p.started = 0;
  p.mutex.unlock();
}

}  // namespace coreml::mil
