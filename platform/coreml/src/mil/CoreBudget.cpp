#include "mil/CoreBudget.h"

#include <omp.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace coreml::mil {

namespace {

struct Budget {
  std::mutex mutex;
  int cores = 1;         // the budget as last seen (the setting, or the cores left free)
  int held = 0;          // kept teams' members and teamless predictions' threads
  int participants = 0;  // threads that hold any of it
};

Budget& budget() {
  static Budget b;
  return b;
}

// An even part of `cores` for each of `participants`, rounded up: the first to ask get what
// is left over, the others what is still free.
int fairTeam(int cores, int participants) {
  return std::max(1, (cores + participants - 1) / std::max(participants, 1));
}

// Whether libgomp's workers spin for good between regions (OMP_WAIT_POLICY=active, or a
// GOMP_SPINCOUNT of "infinite" or of more than about a second's spins) rather than sleeping
// after a while: read as libgomp reads them, once, when it loads.
bool workersSpinForGood() {
  static const bool forGood = [] {
    if (const char* count = std::getenv("GOMP_SPINCOUNT")) {
      if (strncasecmp(count, "infinit", 7) == 0) return true;
      char* end = nullptr;
      const double spins = std::strtod(count, &end);
      double unit = 1;
      if (end != count && end != nullptr) {
        while (*end == ' ') ++end;
        if (*end == 'k' || *end == 'K') unit = 1e3;
        if (*end == 'M') unit = 1e6;
        if (*end == 'G') unit = 1e9;
        if (*end == 'T') unit = 1e12;
      }
      return spins * unit > 3e7;
    }
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    return policy != nullptr && strcasecmp(policy, "active") == 0;
  }();
  return forGood;
}

// What the calling thread holds of the budget.
struct ThreadHold {
  int depth = 0;
  CoreShare::Kind kind = CoreShare::Kind::prediction;
  // The members counted for the thread while its outermost share lives: its team (the thread
  // and the workers granted to it), or the thread alone. Nothing outside a share.
  int team = 0;
  // The largest team granted since libgomp last ended the thread's workers: at most this
  // many members' workers are kept for the thread, counted or not.
  int kept = 1;
};

thread_local ThreadHold self;
thread_local bool workersEnded = false;
// Set on the thread that forked the process, in the child: the libgomp pool it inherited
// names workers the child does not have.
thread_local bool forkedThread = false;
// Workers to end once the thread is outside the application's regions.
thread_local bool endPending = false;

// Ends the calling thread's workers now rather than at its next region, which may never come;
// they wake to end, so this waits for each to be scheduled. Inside the application's active
// region (a load made by a member) libgomp may not let go of the pool: they are ended at the
// thread's next share outside it. The forking thread of a child has no workers to end (a
// pause would wait for the parent's).
void endWorkers() {
  if (forkedThread) {
    self.kept = 1;
    return;
  }
  if (omp_get_level() > 0) {
    endPending = true;
    return;
  }
  omp_pause_resource_all(omp_pause_soft);
  workersEnded = true;
  endPending = false;
  self.kept = 1;
}

// Whether the calling thread's kept workers are ended as its share's time on it ends (the
// budget's lock held). A load is not followed by another soon; workers above the thread's
// part would hold the others below theirs at its next prediction. Kept, they are no longer
// counted. Workers that spin for good would keep their cores busy uncounted.
bool keptWorkersEnd(const Budget& b) {
  return self.kept > 1 && (endPending || self.kind == CoreShare::Kind::load ||
                           workersSpinForGood() || self.kept > fairTeam(b.cores, b.participants));
}

// Grows `team` toward `target` with what the budget has left (its lock held).
void growTeam(Budget& b, int& team, int target, int cores) {
  const int grow = std::min(target - team, std::max(0, cores - b.held));
  team += grow;
  b.held += grow;
}

}  // namespace

CoreShare::CoreShare(Kind kind) : outermost_(self.depth == 0) {
  if (!outermost_) {
    ++self.depth;
    return;
  }
  Budget& b = budget();
  std::lock_guard lock(b.mutex);
  ++b.held;
  ++b.participants;
  self.team = 1;
  self.depth = 1;
  self.kind = kind;
}

CoreShare::~CoreShare() {
  if (!outermost_) {
    --self.depth;
    return;
  }
  Budget& b = budget();
  bool end = false;
  {
    std::lock_guard lock(b.mutex);
    end = keptWorkersEnd(b);
    b.held -= self.team;
    --b.participants;
    self.team = 0;
    self.depth = 0;
  }
  if (end) endWorkers();
}

bool workersWereEnded() { return std::exchange(workersEnded, false); }

void holdBudgetAcrossFork() {
  // Read under the budget's lock: a first reading under way is finished before the fork.
  workersSpinForGood();
  budget().mutex.lock();
}

void releaseBudgetAfterFork() { budget().mutex.unlock(); }

void forgetParentThreads() {
  Budget& b = budget();
  // The forking thread is the child's only thread: only its own share, if it forked inside
  // one, is still in progress.
  b.held = self.depth > 0 ? self.team : 0;
  b.participants = self.depth > 0 ? 1 : 0;
  self.kept = 1;
  endPending = false;
  forkedThread = true;
  b.mutex.unlock();
}

bool callerForkedTheProcess() { return forkedThread; }

int budgetedTeam(int cap, int cores, bool stepStarts) {
  if (self.depth == 0) return cap;
  if (!stepStarts) return std::min(cap, self.team);
  Budget& b = budget();
  bool end = false;
  {
    std::lock_guard lock(b.mutex);
    b.cores = cores;
    const int target = std::min(cap, fairTeam(cores, b.participants));
    if (target < self.team) {
      // A smaller team makes libgomp end the surplus workers at the thread's next region.
      // Down to the thread alone there is no next region: its workers spin for the set while
      // and then sleep, to be woken again when it gets a team (ending them here would wait
      // for each to be scheduled, which on a machine busy enough to leave one core is what
      // takes long). Workers that would spin for good are ended (spinning, they end at once).
      b.held -= self.team - target;
      self.team = target;
      end = target == 1 && self.kept > 1 && workersSpinForGood();
    } else if (target > self.team) {
      growTeam(b, self.team, target, cores);
      self.kept = std::max(self.kept, self.team);
    }
  }
  if (end) endWorkers();
  return std::min(cap, self.team);
}

}  // namespace coreml::mil
