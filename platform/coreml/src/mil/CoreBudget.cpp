#include "mil/CoreBudget.h"

#include <omp.h>

#include <algorithm>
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

// What the calling thread holds of the budget.
struct ThreadHold {
  int depth = 0;
  CoreShare::Kind kind = CoreShare::Kind::prediction;
  // The team whose workers libgomp keeps for this thread (1: no workers). Counted from the
  // moment it is granted; libgomp starts or ends workers at the thread's next region.
  int team = 1;

  int counted() const { return team > 1 ? team : (depth > 0 ? 1 : 0); }

  ~ThreadHold() {
    // libgomp ends the thread's workers with the thread.
    if (counted() == 0) return;
    Budget& b = budget();
    std::lock_guard lock(b.mutex);
    b.held -= counted();
    --b.participants;
  }
};

thread_local ThreadHold self;
thread_local bool workersEnded = false;

// Ends the calling thread's workers now rather than at its next region, which may never come;
// they wake to end, so this waits for each to be scheduled.
void endWorkers() {
  omp_pause_resource_all(omp_pause_soft);
  workersEnded = true;
}

}  // namespace

CoreShare::CoreShare(Kind kind) : outermost_(self.depth == 0) {
  if (!outermost_) {
    ++self.depth;
    return;
  }
  Budget& b = budget();
  std::lock_guard lock(b.mutex);
  if (self.team == 1) {
    ++b.held;
    ++b.participants;
  }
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
    if (self.team == 1) {
      --b.held;
      --b.participants;
    } else if (self.kind == Kind::load || self.team > fairTeam(b.cores, b.participants)) {
      // A load is not followed by another soon; a team above its part keeps the others below.
      b.held -= self.team;
      --b.participants;
      self.team = 1;
      end = true;
    }
    self.depth = 0;
  }
  if (end) endWorkers();
}

bool workersWereEnded() { return std::exchange(workersEnded, false); }

int budgetedTeam(int cap, int cores, bool stepStarts) {
  if (self.depth == 0) return cap;
  if (!stepStarts) return std::min(cap, self.team);
  Budget& b = budget();
  std::lock_guard lock(b.mutex);
  b.cores = cores;
  const int target = std::min(cap, fairTeam(cores, b.participants));
  if (target < self.team) {
    // A smaller team makes libgomp end the surplus workers at the thread's next region. Down
    // to the thread alone there is no next region: its workers sleep, to be woken again when
    // it gets a team (ending them here would wait for each to be scheduled, which on a machine
    // busy enough to leave one core is what takes long).
    b.held -= self.team - target;
    self.team = target;
  } else if (target > self.team) {
    const int grow = std::min(target - self.team, std::max(0, cores - b.held));
    self.team += grow;
    b.held += grow;
  }
  return std::min(cap, self.team);
}

}  // namespace coreml::mil
