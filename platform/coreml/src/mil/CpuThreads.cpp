#include "coreml/CpuThreads.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mil/CompiledFunction.h"
#include "mil/CoreBudget.h"
#include "mil/Dnnl.h"
#include "mil/ForkHeldMutex.h"
#include "mil/OpsCommon.h"
#include "mil/SmallProduct.h"
#include "mil/TeamProduct.h"
#include "platform/SharedCpuCount.h"
#include "platform/UsableCpus.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace coreml {

namespace mil {
int processCores();
void unpinInitialThread();
}  // namespace mil

namespace {

int defaultThreadCount() { return std::min(mil::processCores(), 8); }

std::atomic<int>& threadSetting() {
  static std::atomic<int> n{defaultThreadCount()};
  return n;
}

// Set by settleThreadWaitPolicy: teams then leave the cores other programs keep busy to them.
std::atomic<bool> teamsFitTheMachine{false};

}  // namespace

void setCpuThreadCount(int threads) { threadSetting() = std::clamp(threads, 1, 256); }

int cpuThreadCount() { return threadSetting().load(std::memory_order_relaxed); }

void settleThreadWaitPolicy(char** argv) {
  teamsFitTheMachine = true;
  // Under an OpenMP binding the initial thread runs on the process's CPUs from here (and the
  // program run again below starts on them, as it started here): the threads it starts
  // inherit them, whichever thread loads and predicts.
  mil::unpinInitialThread();
  if (argv == nullptr || argv[0] == nullptr) return;
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) {
    return;
  }
  // About nine milliseconds of spinning (a spin is one pause instruction, some 30 ns here),
  // then the worker sleeps until the next region wakes it. That bridges the gaps between the
  // parallel regions of a prediction (a product's setup, a serial step) and between the
  // predictions of a run: with 300 spins (ten microseconds) the workers slept inside
  // predictions and waking them for every region made eight threads 1.6-2.1 times slower on a
  // quiet machine, and with 10,000 (300 microseconds) eight threads were still 1.24 times
  // slower than the peer there, against 0.73 with this spin. On a busy machine a long spin held
  // cores that team members still to arrive needed; teams are now no larger than the cores
  // other programs leave free (see threadTeamSize), so spinning members do not stand in each
  // other's way (0.35 of the peer's time beside four busy processes). Once a run is over the
  // workers sleep.
  if (setenv("GOMP_SPINCOUNT", "300000", 1) != 0) return;
  execv("/proc/self/exe", argv);
}

}  // namespace coreml

namespace coreml::mil {

namespace {

// The stack libgomp gives its workers: OMP_STACKSIZE or GOMP_STACKSIZE ("512K", "8M"; a bare
// number counts kilobytes), else the threads' default (0 here). A probe with smaller stacks
// could pass where the workers' own do not fit.
std::size_t workerStackBytes() {
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) continue;
    while (*end == ' ') ++end;
    std::size_t unit = 1024;
    switch (*end) {
      case 'b':
      case 'B':
        unit = 1;
        break;
      case 'm':
      case 'M':
        unit = std::size_t{1} << 20;
        break;
      case 'g':
      case 'G':
        unit = std::size_t{1} << 30;
        break;
      default:
        break;
    }
    return static_cast<std::size_t>(value) * unit;
  }
  return 0;
}

// Starts up to `count` threads that all stay alive until every one has been tried, and
// returns how many could be started. libgomp ends the process when it cannot create a team
// member, so the team is sized from what this finds instead of from the setting alone.
// Returns once the kernel has let go of every probe thread: a joined thread still counts
// against a process limit (RLIMIT_NPROC, a pids cgroup) until it is reaped, and the workers
// are created right after.
int probeThreadCreation(int count) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable open;
    bool released = false;
  } gate;
  struct Probe {
    Gate* gate;
    std::atomic<pid_t> tid{0};
  };
  auto wait = [](void* arg) -> void* {
    auto* probe = static_cast<Probe*>(arg);
    probe->tid = static_cast<pid_t>(::syscall(SYS_gettid));
    Gate* g = probe->gate;
    std::unique_lock<std::mutex> lock(g->mutex);
    g->open.wait(lock, [g] { return g->released; });
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (const std::size_t stack = workerStackBytes();
      stack >= static_cast<std::size_t>(PTHREAD_STACK_MIN)) {
    pthread_attr_setstacksize(&attr, stack);
  }
  std::vector<Probe> probes(static_cast<std::size_t>(count));
  std::vector<pthread_t> started;
  started.reserve(probes.size());
  for (auto& probe : probes) {
    probe.gate = &gate;
    pthread_t t;
    if (pthread_create(&t, &attr, +wait, &probe) != 0) break;
    started.push_back(t);
  }
  pthread_attr_destroy(&attr);
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.released = true;
  }
  gate.open.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (std::size_t k = 0; k < started.size(); ++k) {
    const std::string task = "/proc/self/task/" + std::to_string(probes[k].tid.load());
    while (::access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  return static_cast<int>(started.size());
}

// The team's hand-overs (the caller's writes to the workers as a region starts, the workers'
// writes back to the caller as it ends) go through libgomp's own primitives, which
// ThreadSanitizer does not see. They are told to it per call, on addresses of the call, so
// that it still reports what two calls (two predictions) do to each other's memory.
#if defined(__SANITIZE_THREAD__)
void handOverFrom(void* call) { __tsan_release(call); }
void handOverTo(void* call) { __tsan_acquire(call); }
#else
void handOverFrom(void*) {}
void handOverTo(void*) {}
#endif

// With an OpenMP binding (OMP_PROC_BIND, OMP_PLACES, GOMP_CPU_AFFINITY) libgomp pins the
// initial thread to its first place when it loads, and any other thread to the first place at
// the thread's first parallel region; the workers of each team go to the places after it.
// Every thread started from the initial thread inherits its one CPU, and the teams of several
// predicting threads would all share the first few CPUs. libgomp makes the places of
// OMP_PLACES from the mask the process started with, and counts that mask's CPUs in
// omp_get_num_procs; those of GOMP_CPU_AFFINITY keep CPUs outside it (a list of 0-7 under a
// mask of four CPUs: eight places, four CPUs), and then which CPUs the process started with
// cannot be told: the process's CPUs are taken to be those of the first places, as many as
// libgomp counts (the mask itself where it is the list's start, as with 0-7 under 0-3; the CPUs
// a team of that many takes under a close binding).
struct ProcessCpus {
  bool bound = false;
  // The process's CPUs: those of all the places, or of the first places as above.
  cpu_set_t mask;
  std::vector<cpu_set_t> places;

  // Whether `cpus` are those of the first place (and fewer than the process's): where libgomp
  // pins the initial thread as it loads.
  bool firstPlace(const cpu_set_t& cpus) const {
    return !places.empty() && !CPU_EQUAL(&cpus, &mask) && CPU_EQUAL(&cpus, &places.front());
  }
  // Whether `cpus` are those of one place (and fewer than the process's).
  bool onePlace(const cpu_set_t& cpus) const {
    if (CPU_EQUAL(&cpus, &mask)) return false;
    for (const auto& place : places) {
      if (CPU_EQUAL(&cpus, &place)) return true;
    }
    return false;
  }
};

// Read when first needed (libgomp's places are fixed when it loads).
const ProcessCpus& processCpus() {
  static const ProcessCpus cpus = [] {
    ProcessCpus c;
    CPU_ZERO(&c.mask);
    if (omp_get_proc_bind() == omp_proc_bind_false) return c;
    const int counted = std::max(1, omp_get_num_procs());
    for (int place = 0; place < omp_get_num_places(); ++place) {
      std::vector<int> ids(static_cast<std::size_t>(std::max(0, omp_get_place_num_procs(place))));
      omp_get_place_proc_ids(place, ids.data());
      cpu_set_t cpus;
      CPU_ZERO(&cpus);
      for (int id : ids) {
        if (id >= 0 && id < CPU_SETSIZE) CPU_SET(id, &cpus);
      }
      if (CPU_COUNT(&c.mask) < counted) CPU_OR(&c.mask, &c.mask, &cpus);
      c.places.push_back(cpus);
    }
    c.bound = CPU_COUNT(&c.mask) > 0;
    return c;
  }();
  return cpus;
}

bool runOn(const cpu_set_t& mask) {
  return pthread_setaffinity_np(pthread_self(), sizeof(mask), &mask) == 0;
}

bool currentCpus(cpu_set_t& mask) {
  CPU_ZERO(&mask);
  return pthread_getaffinity_np(pthread_self(), sizeof(mask), &mask) == 0;
}

}  // namespace

// settleThreadWaitPolicy, or else the first load or prediction made on the initial thread
// (outside its parallel regions), gives it the process's CPUs back, for good, where libgomp
// pinned it to its first place as it loaded: the threads it starts afterwards (windows of a
// recording, an application's own) inherit them. libgomp still counts it on its first place:
// its own teams' workers go to the places after it. Nothing is done before a program calls
// either.
void unpinInitialThread() {
  static std::atomic<bool> looked{false};
  const ProcessCpus& cpus = processCpus();
  if (!cpus.bound || looked.load(std::memory_order_relaxed) ||
      ::syscall(SYS_gettid) != ::getpid() || omp_get_level() > 0 || looked.exchange(true)) {
    return;
  }
  cpu_set_t current;
  if (currentCpus(current) && cpus.firstPlace(current)) runOn(cpus.mask);
}

namespace {

std::mutex& probingMutex() {
  static std::mutex m;
  return m;
}

std::mutex& openingMutex() {
  static std::mutex m;
  return m;
}

// Opens a region of `team` members whose every member then runs where the calling thread may
// run (within the process's CPUs). Under a binding libgomp pins the caller to its first place
// at its first region, and a team of another size takes workers at other places: those it has
// not yet made it makes there, pinned. The caller goes back to the CPUs it had; the workers,
// which libgomp placed, take the caller's (within the process's). What the region reads is
// static, guarded by the lock, so that it shares nothing through its block of variables, which
// the workers read before ThreadSanitizer could be told. Returns the members the region had.
int openTeamRegion(int team) {
  std::lock_guard<std::mutex> lock(openingMutex());
  static std::atomic<int> members;
  static bool unpin;
  static cpu_set_t callers;
  static char finished;
  members = 0;
  const ProcessCpus& cpus = processCpus();
  cpu_set_t before;
  const bool bound = cpus.bound && currentCpus(before);
  unpin = bound;
  if (unpin) {
    CPU_AND(&callers, &before, &cpus.mask);
    unpin = CPU_COUNT(&callers) > 0;
  }
  handOverFrom(&callers);
#pragma omp parallel num_threads(team)
  {
    handOverTo(&callers);
    members.fetch_add(1, std::memory_order_relaxed);
    if (unpin) runOn(callers);
    // The region's end orders the members' reads before the next caller's writes.
    handOverFrom(&finished);
  }
  handOverTo(&finished);
  cpu_set_t after;
  if (bound && currentCpus(after) && !CPU_EQUAL(&after, &before)) runOn(before);
  return members.load();
}

// Probes for `want` threads and makes the calling thread's libgomp workers for the team that
// fits, in one go under a process-wide lock: two callers probing at once would otherwise each
// count the other's room, and a thread started between the probe and the team's first region
// could take a worker's place.
int startTeam(int want) {
  std::lock_guard<std::mutex> lock(probingMutex());
  // One probe thread beyond the workers: the team keeps one in reserve for the process.
  const int started = probeThreadCreation(want);
  int team = started >= want ? want : std::max(1, started);
  // A region with a body the compiler cannot drop: libgomp makes the workers here.
  if (team > 1) team = openTeamRegion(team);
  return team;
}

// libgomp keeps one set of workers per calling thread, and a team of another size makes it
// end or start workers; each calling thread therefore uses one team size per setting (and,
// when teams fit the machine, per look at the machine's load).
thread_local int probedSetting = 0;
thread_local int probedTeam = 1;
// The team whose workers libgomp holds for this thread (1: none). A team that falls to the
// thread alone starts no region, so its workers stay asleep and are counted here still.
thread_local int workersMade = 1;
// Under a binding, the team size whose members were last made to run where this thread may.
thread_local int unpinnedTeam = 1;

constexpr std::int64_t kNeverLooked = std::numeric_limits<std::int64_t>::min();
constinit platform::SharedCpuCount processCoreCount{250};
std::atomic<std::int64_t> freeLastLook{kNeverLooked};
std::atomic<int> freeLastCores{1 << 16};

// Read at every step that may take a team, for looks a quarter second apart: the coarse clock,
// a word the kernel keeps up to date (a few milliseconds behind), costs no counter read.
std::int64_t nowMilliseconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// fork() keeps only the forking thread. The locks that other threads may hold are taken
// before it (in the order the runtime takes them) and let go on both sides after it; in the
// child the budget forgets the parent's other threads, and the forking thread, whose libgomp
// pool names workers the child does not have (its next region of more than one thread would
// wait for them for good), runs its loads and predictions alone from then on. Threads the
// child starts get teams of their own. What the child finds of the machine is looked at anew.
void beforeFork() {
  // A first look at the machine under way on another thread, or a first load building the
  // runtime's tables, would leave its static's guard taken in the child: each is finished (or
  // made) here first.
  processCpus();
  cpuThreadCount();
  findOp("add");
  smallProductUnit();
  unseededDrawStart();
  rewritesEnabled();
  tileKernelChosen();
  dnnlEngine();
  holdLocksAcrossFork();
  probingMutex().lock();
  openingMutex().lock();
  holdBudgetAcrossFork();
}

void inParentAfterFork() {
  releaseBudgetAfterFork();
  openingMutex().unlock();
  probingMutex().unlock();
  releaseLocksAfterFork();
}

// Set once the handlers are registered, and in a child of a fork that ran them: a fork while
// another thread is inside watchForFork's call_once has the child run it again.
std::atomic<bool> forkWatched{false};

void inChildAfterFork() {
  forgetParentThreads();
  openingMutex().unlock();
  probingMutex().unlock();
  releaseLocksAfterFork();
  forkWatched = true;
  probedSetting = 0;
  probedTeam = 1;
  workersMade = 1;
  unpinnedTeam = 1;
  processCoreCount.forget();
  freeLastLook = kNeverLooked;
}

// Registered by the first load, prediction or team: nothing is done in programs that do not
// use the runtime.
void watchForFork() {
  // Called at every step: once the handlers are in, no call_once is paid.
  if (forkWatched.load(std::memory_order_acquire)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    if (forkWatched.load()) return;
    pthread_atfork(beforeFork, inParentAfterFork, inChildAfterFork);
    forkWatched = true;
  });
}

// Threads of this process that are running or waiting for a core.
int ownRunnableThreads() {
  int runnable = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses and may hold anything.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') {
      ++runnable;
    }
  }
  return runnable;
}

// The CPUs the calling thread may run on (platform::usableCpuCount), looked at again at most
// every quarter second: no team of the thread is larger.
int usableCores() {
  thread_local std::int64_t lastLook = kNeverLooked;
  thread_local int cores = 1;
  const std::int64_t now = nowMilliseconds();
  if (lastLook == kNeverLooked || now - lastLook >= 250) {
    lastLook = now;
    cores = static_cast<int>(platform::usableCpuCount());
  }
  return cores;
}

// The cores that other processes' runnable threads leave free (at least 1), from the
// kernel's count of runnable threads. Read again at most every quarter second: a parallel
// region whose members outnumber the free cores waits for each of them to be scheduled.
int freeCores() {
  std::atomic<std::int64_t>& lastLook = freeLastLook;
  std::atomic<int>& lastFree = freeLastCores;
  const std::int64_t now = nowMilliseconds();
  std::int64_t seen = lastLook.load(std::memory_order_relaxed);
  if ((seen != kNeverLooked && now - seen < 250) || !lastLook.compare_exchange_strong(seen, now)) {
    return lastFree.load(std::memory_order_relaxed);
  }
  // "0.52 0.58 0.59 3/467 12345": the fourth field counts the runnable threads.
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  int running = 0;
  char slash = 0;
  if (!(loadavg >> one >> five >> fifteen >> running >> slash) || slash != '/') {
    return lastFree.load(std::memory_order_relaxed);
  }
  const int cores = processCores();
  const int others = std::max(0, running - ownRunnableThreads());
  const int free = std::max(1, cores - others);
  lastFree.store(free, std::memory_order_relaxed);
  return free;
}

}  // namespace

// The CPUs the process may use, whichever thread asks, looked at again at most every quarter
// second: those of all its threads' masks together (platform::processCpuCount), or under a
// binding (which pins the initial thread) the CPUs libgomp counts from the mask the process
// started with; lowered to the control group's limit. The default setting, the free-core rule and
// the budget count these, so that a thread the program keeps to fewer CPUs sizes nothing but its
// own teams.
int processCores() {
  // One thread looks at a time: beside a few thousand threads a look takes milliseconds.
  return static_cast<int>(processCoreCount.look(nowMilliseconds(), [] {
    if (!processCpus().bound) return std::min(platform::processCpuCount(), 1u << 16);
    const unsigned cores = static_cast<unsigned>(std::max(1, omp_get_num_procs()));
    const unsigned limit = platform::processCgroupCpuLimit();
    return limit > 0 ? std::min(cores, limit) : cores;
  }));
}

namespace {

thread_local bool callerOnlyWork = false;
// Set while a step that may take a team begins: the thread's part of the process's cores is
// looked at again there, and only there.
thread_local bool stepStarts = false;

// The calling thread's team, sized as threadTeamSize says. Workers are made only where a region
// follows (`regionFollows`); a scope that only sets the thread count makes none and sets no
// more threads than the workers made.
int sizeThreadTeam(bool regionFollows);

}  // namespace

CallerOnlyScope::CallerOnlyScope(bool callerOnly) : outer_(callerOnlyWork) {
  callerOnlyWork = callerOnly;
  stepStarts = !callerOnly;
  sizeThreadTeam(false);
}

CallerOnlyScope::~CallerOnlyScope() {
  callerOnlyWork = outer_;
  sizeThreadTeam(false);
}

int threadTeamSize() { return sizeThreadTeam(true); }

namespace {

// The budget: the setting, within the process's CPUs (and the cores other processes leave
// free); OMP_THREAD_LIMIT caps every region, the thread itself included.
int budgetCoresNow() {
  int cores = std::min(cpuThreadCount(), processCores());
  if (cores > 1 && teamsFitTheMachine.load(std::memory_order_relaxed)) {
    cores = std::min(cores, freeCores());
  }
  return std::max(1, std::min(cores, omp_get_thread_limit()));
}

int sizeThreadTeam(bool regionFollows) {
  watchForFork();
  const bool rebalance = std::exchange(stepStarts, false);
  // Inside a region (ours, oneDNN's or the application's own) the work stays on this thread:
  // a nested team would get what libgomp has left for the level (nothing under
  // OMP_MAX_ACTIVE_LEVELS=1 or OMP_THREAD_LIMIT, the whole count in a region of one thread,
  // whose members are not kept from one region to the next). oneDNN makes its primitives for,
  // and splits its work by, the thread count it reads here: it is told one thread, the team
  // its primitives then run on.
  if (omp_get_level() > 0) {
    if (omp_get_max_threads() != 1) omp_set_num_threads(1);
    return 1;
  }
  // The thread that forked this process: see watchForFork.
  if (callerForkedTheProcess()) {
    if (omp_get_max_threads() != 1) omp_set_num_threads(1);
    return 1;
  }
  unpinInitialThread();
  // With dynamic teams libgomp may start a region with fewer threads than asked for, and
  // oneDNN divides a primitive's work for the team it was made for.
  if (omp_get_dynamic()) omp_set_dynamic(0);
  if (callerOnlyWork) {
    // Only the thread count changes: the workers made for the team stay for the next step
    // that needs them.
    if (omp_get_max_threads() != 1) omp_set_num_threads(1);
    return 1;
  }
  const int cores = budgetCoresNow();
  // No more members than the CPUs this thread may run on: more would wait for each other.
  const int want = std::max(1, std::min(cores, usableCores()));
  if (want != probedSetting) {
    // What the process can create is found again when workers are next made.
    probedTeam = want;
    probedSetting = want;
  }
  // Predictions running at once share the cores.
  int team = budgetedTeam(probedTeam, cores, rebalance);
  if (workersWereEnded()) workersMade = 1;
  if (team > workersMade && !regionFollows) {
    // Only the thread count is set here; a region that starts without asking (a reorder of
    // oneDNN's) finds no more threads than the workers already made.
    team = workersMade;
  } else if (team > workersMade) {
    // Workers are made here, for the team the budget grants, so that threads the application
    // starts later cannot leave libgomp short of one in the middle of a prediction.
    const int made = startTeam(team);
    if (made < team) probedTeam = made;
    team = made;
    workersMade = made;
    unpinnedTeam = made;
  } else if (team > 1) {
    // A smaller team needs no new workers: libgomp ends the surplus ones at its next region.
    workersMade = team;
  }
  if (team > 1 && team != unpinnedTeam && processCpus().bound) {
    // The first region of a team of this size is ours, so that the workers libgomp makes for
    // its places run where this thread may.
    openTeamRegion(team);
    unpinnedTeam = team;
  }
  // oneDNN sizes its parallel regions from this thread's setting.
  if (omp_get_max_threads() != team) omp_set_num_threads(team);
  return team;
}

}  // namespace

struct UnpinnedScope::Mask {
  cpu_set_t cpus;
  // Whether the scope put the thread on the process's CPUs.
  bool widened;
};

UnpinnedScope::UnpinnedScope() {
  watchForFork();
  const ProcessCpus& cpus = processCpus();
  // Inside the application's own region the thread is a member of its team, placed as the
  // application asked.
  if (!cpus.bound || omp_get_level() > 0) return;
  unpinInitialThread();
  cpu_set_t current;
  if (!currentCpus(current)) return;
  // A thread on the first place alone inherited libgomp's pin of the initial thread (it was
  // started from it before the runtime first ran there), or is a thread libgomp pinned at its
  // first region: it runs on the process's CPUs while it loads or predicts. A thread the
  // program keeps to other CPUs stays on them.
  const bool widen = cpus.firstPlace(current) && runOn(cpus.mask);
  saved_ = std::make_unique<Mask>(Mask{current, widen});
}

UnpinnedScope::~UnpinnedScope() {
  if (!saved_) return;
  // Else a region that was the thread's first (oneDNN's) had libgomp pin it to a place.
  cpu_set_t current;
  if (currentCpus(current) && !CPU_EQUAL(&current, &saved_->cpus) &&
      (saved_->widened || processCpus().onePlace(current))) {
    runOn(saved_->cpus);
  }
}

OpenMpSettingScope::OpenMpSettingScope()
    : threads_(omp_get_max_threads()), dynamic_(omp_get_dynamic()) {}

OpenMpSettingScope::~OpenMpSettingScope() {
  if (omp_get_max_threads() != threads_) omp_set_num_threads(threads_);
  if (omp_get_dynamic() != dynamic_) omp_set_dynamic(dynamic_);
}

void parallelFor(std::int64_t n, std::int64_t grain,
                 const std::function<void(std::int64_t begin, std::int64_t end)>& body) {
  if (n <= 0) return;
  const std::int64_t parts64 = n / std::max<std::int64_t>(grain, 1);
  if (parts64 <= 1 || cpuThreadCount() <= 1) {
    body(0, n);
    return;
  }
  const int team = threadTeamSize();
  const int parts = static_cast<int>(std::min<std::int64_t>(team, parts64));
  if (parts <= 1) {
    body(0, n);
    return;
  }
  const std::int64_t chunk = (n + parts - 1) / parts;
  std::exception_ptr error;
  std::mutex errorMutex;
  char started = 0, finished = 0;
  handOverFrom(&started);
#pragma omp parallel num_threads(team)
  {
    handOverTo(&started);
    // The parts are fixed by the team asked for (so the values do not depend on the team
    // given); a smaller team, which libgomp may start, still covers them all.
    const int members = omp_get_num_threads();
    for (int part = omp_get_thread_num(); part < parts; part += members) {
      const std::int64_t begin = part * chunk;
      const std::int64_t end = std::min(n, begin + chunk);
      if (begin >= end) break;
      try {
        body(begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!error) error = std::current_exception();
        break;
      }
    }
    handOverFrom(&finished);
  }
  handOverTo(&finished);
  if (error) std::rethrow_exception(error);
}

}  // namespace coreml::mil
