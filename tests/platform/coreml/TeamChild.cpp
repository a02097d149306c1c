// A process for the thread-team tests: loads a model, predicts once on inputs made from the
// model's description and writes every output's values (float32, outputs in name order) to a
// file. The tests start it under OpenMP settings, CPU masks and process limits they may not
// set on themselves.
//
//   coreml_team_child MODEL THREADS OUT [PARKED]      (THREADS 0: the default setting)
//
// PARKED threads are started between the load and the prediction and kept until it ends (as
// many as the process may start): an application's own threads taking the room left after the
// model's load. COREML_TEAM_CHILD_THREAD_LIMIT=N makes thread creation fail (EAGAIN, as under
// RLIMIT_NPROC or a pids cgroup) once the process holds N threads, the main one included,
// whoever is running the test.
//
// COREML_TEAM_CHILD_REGION has the application's own parallel region load and predict: "1"
// (num_threads(1)), "if0" (if(0)), "4" (num_threads(4), each member predicting) or "2x2" (a
// region of 2 in a region of 2, each inner member predicting). COREML_TEAM_CHILD_PREDICTORS=N
// has N threads of the program predict at once; COREML_TEAM_CHILD_CPUS=N starts the process
// again kept to the first N CPUs of its mask (as taskset does: libgomp reads that mask as it
// loads). COREML_TEAM_CHILD_FIRST_CALLER=1 has a thread the program keeps to one CPU load and
// predict before the main thread does; COREML_TEAM_CHILD_KEPT=1 has the load and prediction
// made on a thread the program keeps to the last CPU of the process's mask instead of the main
// thread; COREML_TEAM_CHILD_MAIN_KEPT=1 has the main thread start a thread, keep itself to the
// first CPU of the process's mask (an event or audio loop) and then have that thread load and
// predict, nothing of the runtime's having run before. COREML_TEAM_CHILD_FORK=after forks once the
// main thread has predicted, =during while another thread is predicting: in the child the forking
// thread loads and predicts, then a thread the child starts predicts; their values join the others'
// (exit 4 if the child has not ended within a minute); =packing forks while another thread makes
// the model's first prediction and, holding the runtime's locks of a product and of the weight
// files, gives back the pages of the weights it has packed (its madvise waits until the fork is
// under way). COREML_TEAM_CHILD_SETTLE=1 has the program call settleThreadWaitPolicy first thing in
// main (after the CPUs above) and print "settled-main-cpus N", the CPUs of the main thread right
// after it, before anything else of the runtime's runs. COREML_TEAM_CHILD_IDLE=1 has two threads
// predict at once and then wait, idle, while a third makes 20 predictions, and prints
// "workers-during N" (the threads of the process that are not the program's, libgomp's workers, as
// the third's predictions end), "third-switches N" (the third thread's context switches over its
// predictions, voluntary and involuntary) and "workers-after N" (those workers once they are no
// more than the process's CPUs less one, or after ten seconds). Every prediction must give the same
// bytes (exit 3 otherwise). Printed at the end: "largest-team N" (the most members of a region the
// runtime opened), "fewest-member-cpus N" and "most-member-cpus N" (the fewest and most CPUs any
// member of those regions, the predicting thread included, could run on), "cpus-outside N" (the
// most CPUs outside the process's first mask that such a member, or the main thread at the end,
// could run on), "process-cpus N", "default-threads N" (the runtime's thread setting at the end),
// "kept-cpus-after N" (the CPUs of the kept thread after its prediction), "main-cpus-after N" (the
// CPUs of the main thread at the end), "fork-child-team N" (the largest team in the forked child)
// and "runnable-after N" (the other threads still running or waiting for a CPU a while after the
// last prediction).
#include <dlfcn.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coreml/CpuThreads.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLModel.h"
#include "coreml/MLModelError.h"

namespace {

std::atomic<int> liveThreads{1};

int threadLimit() {
  static const int limit = [] {
    const char* text = std::getenv("COREML_TEAM_CHILD_THREAD_LIMIT");
    return text ? std::atoi(text) : 0;
  }();
  return limit;
}

struct Start {
  void* (*routine)(void*);
  void* arg;
};

// Counts the thread as gone however it ends (a return or pthread_exit).
struct LiveThread {
  ~LiveThread() { liveThreads.fetch_sub(1); }
};

void* startCounted(void* raw) {
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  thread_local LiveThread counted;
  return start.routine(start.arg);
}

// Regions opened with more than one member (outside the application's own regions) and the
// CPUs their members may run on, watched through libgomp's entry, which the program takes
// over: oneDNN's regions are seen as much as the runtime's own.
std::atomic<int> largestTeam{0};
std::atomic<int> fewestMemberCpus{1 << 20};
std::atomic<int> mostMemberCpus{0};
std::atomic<int> cpusOutside{0};
std::atomic<int> applicationRegions{0};
// The process's mask at the start of main.
cpu_set_t firstMask;
// Once `holdWatched` is set, the next region opened by a thread other than the main one (the
// other thread's prediction) waits, before it starts, until the process has forked: the thread
// is then inside a prediction, at no lock of the runtime's, its workers idle.
std::atomic<long> mainThread{0};
std::atomic<bool> holdWatched{false};
std::atomic<bool> watchedRegionOpened{false};
std::atomic<bool> forked{false};
// Once `holdPages` is set, the next madvise of `watchedThread` waits until the process forks:
// until the forking thread waits (in the runtime's fork handler, for a lock the watched thread
// holds) or the fork is done. The forking thread is marked by a fork handler that runs before
// the runtime's.
std::atomic<long> watchedThread{0};
std::atomic<bool> holdPages{false};
std::atomic<bool> pagesHeld{false};
std::atomic<long> forkingThread{0};

void lowerTo(std::atomic<int>& fewest, int value) {
  int seen = fewest.load();
  while (value < seen && !fewest.compare_exchange_weak(seen, value)) {
  }
}

void raiseTo(std::atomic<int>& most, int value) {
  int seen = most.load();
  while (value > seen && !most.compare_exchange_weak(seen, value)) {
  }
}

int cpusOfThisThread() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return 0;
  return CPU_COUNT(&mask);
}

// The CPUs the calling thread may run on that were not in the process's first mask.
int cpusOutsideTheFirstMask() {
  cpu_set_t mask, outside;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return 0;
  CPU_XOR(&outside, &mask, &firstMask);
  CPU_AND(&outside, &outside, &mask);
  return CPU_COUNT(&outside);
}

// Handed to the team through libgomp, which ThreadSanitizer does not see: atomics tell it.
struct WatchedRegion {
  std::atomic<void (*)(void*)> fn;
  std::atomic<void*> data;
  std::atomic<int> done{0};
};

void runWatched(void* raw) {
  auto* region = static_cast<WatchedRegion*>(raw);
  if (omp_get_thread_num() == 0) raiseTo(largestTeam, omp_get_num_threads());
  region->fn.load(std::memory_order_acquire)(region->data.load(std::memory_order_acquire));
  // Looked at once the member's work is done: libgomp pins the members as the region starts.
  lowerTo(fewestMemberCpus, cpusOfThisThread());
  raiseTo(mostMemberCpus, cpusOfThisThread());
  raiseTo(cpusOutside, cpusOutsideTheFirstMask());
  region->done.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

extern "C" void GOMP_parallel(void (*fn)(void*), void* data, unsigned threads, unsigned flags) {
  using Entry = void (*)(void (*)(void*), void*, unsigned, unsigned);
  static const auto next = reinterpret_cast<Entry>(::dlsym(RTLD_NEXT, "GOMP_parallel"));
  if (omp_in_parallel() || applicationRegions.load() > 0) {
    next(fn, data, threads, flags);
    return;
  }
  if (holdWatched.load() && ::syscall(SYS_gettid) != mainThread.load()) {
    holdWatched = false;
    watchedRegionOpened = true;
    while (!forked.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  WatchedRegion region;
  region.data.store(data, std::memory_order_release);
  region.fn.store(fn, std::memory_order_release);
  next(runWatched, &region, threads, flags);
  region.done.load(std::memory_order_acquire);
}

namespace {

// Whether thread `tid` of this process waits in a futex (a lock, a condition).
bool waitsInFutex(long tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return syscall >> number && number == SYS_futex;
}

void markForking() { forkingThread = ::syscall(SYS_gettid); }
void markForked() { forked = true; }

}  // namespace

extern "C" int madvise(void* address, size_t length, int advice) {
  using Advise = int (*)(void*, size_t, int);
  static const auto next = reinterpret_cast<Advise>(::dlsym(RTLD_NEXT, "madvise"));
  if (holdPages.load() && ::syscall(SYS_gettid) == watchedThread.load()) {
    holdPages = false;
    pagesHeld = true;
    while (forkingThread.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    while (!forked.load() && !waitsInFutex(forkingThread.load())) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  return next(address, length, advice);
}

// Taken over from the C library for the whole process (libgomp's workers included).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*routine)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (threadLimit() <= 0) return next(thread, attr, routine, arg);
  if (liveThreads.fetch_add(1) >= threadLimit()) {
    liveThreads.fetch_sub(1);
    return EAGAIN;
  }
  const int result = next(thread, attr, startCounted, new Start{routine, arg});
  if (result != 0) liveThreads.fetch_sub(1);
  return result;
}

namespace {

class ParkedThreads {
 public:
  explicit ParkedThreads(int count) {
    for (int k = 0; k < count; ++k) {
      pthread_t t;
      if (pthread_create(&t, nullptr, park, this) != 0) break;
      threads_.push_back(t);
    }
  }
  ~ParkedThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    released.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
  }

 private:
  static void* park(void* raw) {
    auto* self = static_cast<ParkedThreads*>(raw);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->released.wait(lock, [self] { return self->released_; });
    return nullptr;
  }
  std::mutex mutex_;
  std::condition_variable released;
  bool released_ = false;
  std::vector<pthread_t> threads_;
};

}  // namespace

namespace {

using Inputs = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;

Inputs inputsFor(const coreml::MLModel& model) {
  Inputs inputs;
  for (const auto& [name, feature] : model.modelDescription().inputDescriptionsByName) {
    auto array = coreml::MLMultiArray::make(feature.multiArrayConstraint->shape,
                                            coreml::MLMultiArrayDataType::float32);
    std::vector<float> values(static_cast<std::size_t>(array->count()));
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = std::sin(0.37f * k + 0.1f);
    array->copyFromFloats(values.data());
    inputs[name] = array;
  }
  return inputs;
}

std::string predict(const coreml::MLModel& model, const Inputs& inputs) {
  auto result = model.prediction(coreml::MLDictionaryFeatureProvider(inputs));
  std::string bytes;
  for (const auto& name : model.modelDescription().outputNames) {
    const auto values = result->featureValue(name)->multiArrayValue()->toFloats();
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  }
  return bytes;
}

// The outcomes of every prediction, from whichever thread made it.
class Outcomes {
 public:
  void record(const std::function<std::string()>& work) {
    attempt([&] {
      std::string bytes = work();
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(std::move(bytes));
    });
  }
  void attempt(const std::function<void()>& work) {
    try {
      work();
    } catch (const coreml::MLModelError& e) {
      fail(e.description());
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }
  void fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.empty()) error_ = why;
  }
  // Called once every prediction has ended.
  // Writes the one result; the exit status.
  int finish(const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_.empty() || results_.empty()) {
      std::cerr << (error_.empty() ? "no prediction" : error_) << "\n";
      return 1;
    }
    for (const auto& r : results_) {
      if (r != results_.front()) {
        std::cerr << "predictions differ\n";
        return 3;
      }
    }
    std::ofstream out(path, std::ios::binary);
    out.write(results_.front().data(), static_cast<std::streamsize>(results_.front().size()));
    return out ? 0 : 1;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> results_;
  std::string error_;
};

// Threads of the process other than the calling one that are running or waiting for a CPU
// (a libgomp worker spinning between regions is one; one asleep is not).
int othersRunnable() {
  int runnable = 0;
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') {
      ++runnable;
    }
  }
  return runnable;
}

std::set<std::string> ownTasks() {
  std::set<std::string> tasks;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    tasks.insert(task.path().filename().string());
  }
  return tasks;
}

std::string ownTask() { return std::to_string(::syscall(SYS_gettid)); }

struct IdleHistory {
  // The threads that are not the program's (those before, the three) as the third thread's
  // predictions end, and once they are at most `cpus` - 1 or ten seconds have passed.
  int workersDuring = 0;
  int workersAfter = 0;
  // The third thread's context switches over its predictions.
  long thirdSwitches = 0;
};

// Two threads predict at once (from a common start) and then wait; a third makes 20
// predictions and waits too (a thread that ends takes its libgomp workers with it).
IdleHistory workersAfterAnIdleHistory(const coreml::MLModel& model, const Inputs& inputs, int cpus,
                                      Outcomes& outcomes) {
  IdleHistory history;
  std::set<std::string> known = ownTasks();
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0, predicted = 0;
  bool release = false;
  std::vector<std::thread> idle;
  for (int k = 0; k < 2; ++k) {
    idle.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      known.insert(ownTask());
      ++arrived;
      changed.notify_all();
      changed.wait(lock, [&] { return arrived == 2; });
      lock.unlock();
      outcomes.record([&] { return predict(model, inputs); });
      lock.lock();
      ++predicted;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return predicted == 2; });
  }
  std::thread third([&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      known.insert(ownTask());
    }
    auto switches = [] {
      rusage usage{};
      getrusage(RUSAGE_THREAD, &usage);
      return usage.ru_nvcsw + usage.ru_nivcsw;
    };
    const long before = switches();
    for (int k = 0; k < 20; ++k) outcomes.record([&] { return predict(model, inputs); });
    history.thirdSwitches = switches() - before;
    std::unique_lock<std::mutex> lock(mutex);
    ++predicted;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return predicted == 3; });
  }
  int workers = 0;
  bool first = true;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::set<std::string> tasks = ownTasks();
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& task : known) tasks.erase(task);
    }
    workers = static_cast<int>(tasks.size());
    if (std::exchange(first, false)) history.workersDuring = workers;
    if (workers <= cpus - 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < giveUp);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& t : idle) t.join();
  third.join();
  history.workersAfter = workers;
  return history;
}

int numberFrom(const char* variable, int otherwise) {
  const char* text = std::getenv(variable);
  return text ? std::atoi(text) : otherwise;
}

// The mask the process started with: COREML_TEAM_CHILD_START_MASK (a list of CPUs, "0,1,5"),
// as the test that starts the child has it, since under a binding libgomp pins the main thread
// to one place before main; else the main thread's mask.
cpu_set_t startMask() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (const char* list = std::getenv("COREML_TEAM_CHILD_START_MASK")) {
    for (const char* at = list; *at != 0;) {
      char* end = nullptr;
      const long cpu = std::strtol(at, &end, 10);
      if (end == at) break;
      if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(static_cast<int>(cpu), &mask);
      at = *end == ',' ? end + 1 : end;
    }
  }
  if (CPU_COUNT(&mask) == 0) sched_getaffinity(0, sizeof(mask), &mask);
  return mask;
}

// Starts the program again kept to the first `count` CPUs of its mask, when it has more.
void startAgainOnCpus(int count, char** argv) {
  const cpu_set_t mask = startMask();
  if (CPU_COUNT(&mask) <= count) return;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  std::string list;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &kept);
      list += (list.empty() ? "" : ",") + std::to_string(cpu);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof(kept), &kept) != 0) return;
  setenv("COREML_TEAM_CHILD_START_MASK", list.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::perror("execv");
  std::_Exit(2);
}

// Keeps the calling thread to the last (or the first) CPU of the process's first mask.
void keepThreadToOneCpu(bool last = true) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int k = 0; k < CPU_SETSIZE; ++k) {
    const int cpu = last ? CPU_SETSIZE - 1 - k : k;
    if (CPU_ISSET(cpu, &firstMask)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  sched_setaffinity(0, sizeof(one), &one);
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Forks; the child loads the model again and predicts on the forking thread, then predicts on
// a thread of its own with the parent's model, writes both results beside `out` and prints the
// largest team it opened. The parent records them, or
// fails if the child has not ended within a minute.
void forkAndPredictInTheChild(const std::string& folder, const coreml::MLModel& model,
                              const Inputs& inputs, const std::string& out, Outcomes& outcomes) {
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid != 0) forked = true;
  if (pid < 0) {
    outcomes.fail("fork failed");
    return;
  }
  if (pid == 0) {
    largestTeam = 0;
    std::string results[2];
    int status = 0;
    try {
      results[0] = predict(*coreml::MLModel::load(folder), inputs);
#if defined(__SANITIZE_THREAD__)
      // ThreadSanitizer cannot follow a thread started in the child of a process with threads.
      results[1] = results[0];
#else
      std::thread([&] {
        try {
          results[1] = predict(model, inputs);
        } catch (...) {
          status = 1;
        }
      }).join();
#endif
    } catch (...) {
      status = 1;
    }
    for (int k = 0; k < 2; ++k) {
      std::ofstream(out + ".fork" + std::to_string(k), std::ios::binary) << results[k];
    }
    std::cout << "fork-child-team " << largestTeam.load() << "\n";
    std::cout.flush();
    ::_exit(status);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      std::cerr << "the forked child did not end\n";
      std::cout.flush();
      std::_Exit(4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcomes.fail("the forked child failed");
    return;
  }
  for (int k = 0; k < 2; ++k) {
    const std::string path = out + ".fork" + std::to_string(k);
    outcomes.record([&] { return readFile(path); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: coreml_team_child MODEL THREADS OUT [PARKED]\n";
    return 2;
  }
  if (const int cpus = numberFrom("COREML_TEAM_CHILD_CPUS", 0); cpus > 0) {
    startAgainOnCpus(cpus, argv);
  }
  int settledMainCpus = 0;
  if (numberFrom("COREML_TEAM_CHILD_SETTLE", 0) == 1) {
    coreml::settleThreadWaitPolicy(argv);
    settledMainCpus = cpusOfThisThread();
  }
  mainThread = ::syscall(SYS_gettid);
  firstMask = startMask();
  const int processCpus = CPU_COUNT(&firstMask);
  // 0 keeps the default setting.
  if (std::atoi(argv[2]) > 0) coreml::setCpuThreadCount(std::atoi(argv[2]));
  const std::string folder = argv[1];
  const std::string region =
      std::getenv("COREML_TEAM_CHILD_REGION") ? std::getenv("COREML_TEAM_CHILD_REGION") : "";
  Outcomes outcomes;
  auto loadAndPredict = [&] {
    auto model = coreml::MLModel::load(folder);
    return predict(*model, inputsFor(*model));
  };
  const std::string fork =
      std::getenv("COREML_TEAM_CHILD_FORK") ? std::getenv("COREML_TEAM_CHILD_FORK") : "";
  if (numberFrom("COREML_TEAM_CHILD_FIRST_CALLER", 0) == 1) {
    std::thread([&] {
      keepThreadToOneCpu();
      outcomes.record(loadAndPredict);
    }).join();
  }
  int keptCpusAfter = 0;
  if (numberFrom("COREML_TEAM_CHILD_IDLE", 0) == 1) {
    std::shared_ptr<coreml::MLModel> model;
    outcomes.attempt([&] { model = coreml::MLModel::load(folder); });
    if (model) {
      const IdleHistory history =
          workersAfterAnIdleHistory(*model, inputsFor(*model), processCpus, outcomes);
      std::cout << "workers-during " << history.workersDuring << "\nthird-switches "
                << history.thirdSwitches << "\nworkers-after " << history.workersAfter << "\n";
    }
  } else if (numberFrom("COREML_TEAM_CHILD_MAIN_KEPT", 0) == 1) {
    std::mutex mutex;
    std::condition_variable kept;
    bool mainKept = false;
    std::thread predicting([&] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        kept.wait(lock, [&] { return mainKept; });
      }
      outcomes.record(loadAndPredict);
    });
    keepThreadToOneCpu(false);
    {
      std::lock_guard<std::mutex> lock(mutex);
      mainKept = true;
    }
    kept.notify_all();
    predicting.join();
  } else if (numberFrom("COREML_TEAM_CHILD_KEPT", 0) == 1) {
    std::thread([&] {
      keepThreadToOneCpu();
      outcomes.record(loadAndPredict);
      keptCpusAfter = cpusOfThisThread();
    }).join();
  } else if (!fork.empty()) {
    std::shared_ptr<coreml::MLModel> model;
    outcomes.attempt([&] { model = coreml::MLModel::load(folder); });
    if (model) {
      const Inputs inputs = inputsFor(*model);
      if (fork == "after") {
        outcomes.record([&] { return predict(*model, inputs); });
        forkAndPredictInTheChild(folder, *model, inputs, argv[3], outcomes);
      } else if (fork == "packing") {
        pthread_atfork(markForking, markForked, nullptr);
        std::atomic<bool> predicted{false};
        std::thread other([&] {
          watchedThread = ::syscall(SYS_gettid);
          holdPages = true;
          outcomes.record([&] { return predict(*model, inputs); });
          predicted = true;
        });
        while (!pagesHeld.load() && !predicted.load())
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (pagesHeld.load()) {
          forkAndPredictInTheChild(folder, *model, inputs, argv[3], outcomes);
        } else {
          outcomes.fail("the prediction gave back no pages");
        }
        other.join();
      } else {
        std::atomic<bool> stop{false};
        std::thread other([&] {
          // The first prediction makes the thread's workers; the second waits at its first
          // region.
          outcomes.record([&] { return predict(*model, inputs); });
          holdWatched = true;
          while (!stop.load()) outcomes.record([&] { return predict(*model, inputs); });
        });
        while (!watchedRegionOpened.load())
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        forkAndPredictInTheChild(folder, *model, inputs, argv[3], outcomes);
        stop = true;
        other.join();
      }
    }
  } else if (region.empty()) {
    std::shared_ptr<coreml::MLModel> model;
    outcomes.attempt([&] { model = coreml::MLModel::load(folder); });
    if (model) {
      const Inputs inputs = inputsFor(*model);
      const ParkedThreads parked(argc > 4 ? std::atoi(argv[4]) : 0);
      std::vector<std::thread> predictors;
      for (int k = 1; k < numberFrom("COREML_TEAM_CHILD_PREDICTORS", 1); ++k) {
        predictors.emplace_back([&] { outcomes.record([&] { return predict(*model, inputs); }); });
      }
      outcomes.record([&] { return predict(*model, inputs); });
      for (auto& t : predictors) t.join();
    }
  } else {
    applicationRegions = 1;
    if (region == "1") {
#pragma omp parallel num_threads(1)
      outcomes.record(loadAndPredict);
    } else if (region == "if0") {
#pragma omp parallel if (0)
      outcomes.record(loadAndPredict);
    } else if (region == "4") {
      // Shared through a mutex as well as the region's barrier, which ThreadSanitizer does not
      // see.
      std::mutex modelMutex;
      std::shared_ptr<coreml::MLModel> model;
#pragma omp parallel num_threads(4)
      {
#pragma omp single
        outcomes.record([&] {
          auto loaded = coreml::MLModel::load(folder);
          std::lock_guard<std::mutex> lock(modelMutex);
          model = loaded;
          return predict(*loaded, inputsFor(*loaded));
        });
        std::shared_ptr<coreml::MLModel> mine;
        {
          std::lock_guard<std::mutex> lock(modelMutex);
          mine = model;
        }
        if (mine) outcomes.record([&] { return predict(*mine, inputsFor(*mine)); });
      }
    } else if (region == "2x2") {
#pragma omp parallel num_threads(2)
#pragma omp parallel num_threads(2)
      outcomes.record(loadAndPredict);
    } else {
      outcomes.fail("unknown region " + region);
    }
  }
  // A while after the last prediction, what still runs: workers no prediction counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int runnableAfter = othersRunnable();
  raiseTo(cpusOutside, cpusOutsideTheFirstMask());
  std::cout << "runnable-after " << runnableAfter << "\n";
  std::cout << "largest-team " << largestTeam.load() << "\nfewest-member-cpus "
            << (largestTeam.load() > 0 ? fewestMemberCpus.load() : 0) << "\nmost-member-cpus "
            << mostMemberCpus.load() << "\ncpus-outside " << cpusOutside.load() << "\nprocess-cpus "
            << processCpus << "\ndefault-threads " << coreml::cpuThreadCount()
            << "\nkept-cpus-after " << keptCpusAfter << "\nmain-cpus-after " << cpusOfThisThread()
            << "\nsettled-main-cpus " << settledMainCpus << "\n";
  return outcomes.finish(argv[3]);
}
