#pragma once

namespace coreml::mil {

// The process's cores, shared by every prediction and load in progress.
//
// A prediction or load counts its thread's team with all its members (the thread and the
// libgomp workers granted to it) while it runs, from the step that grows the team to its end;
// one without a team counts its own thread. Each is offered an even part of the budget
// (rounded up, within what is left); one alone gets the whole budget, one that gets a budget
// of 1 runs on its thread. A thread that predicted before and is idle counts for nothing.
//
// A team is sized again only where a step starts (never inside a kernel, whose primitives are
// made for the team it found). A prediction that ends keeps its workers, uncounted, while
// they are no more than its part (the next prediction of a run finds them waiting; they spin
// for libgomp's set while and then sleep); a load, or a prediction whose workers are more than
// its part, ends them, and so does any prediction when the workers would spin for good
// (OMP_WAIT_POLICY=active). A prediction whose part falls to its own thread alone (more
// predictions than cores, or a machine that other processes keep busy) leaves its workers
// asleep, uncounted, until it gets a team again (ended at once when they would spin for good).
class CoreShare {
 public:
  enum class Kind { prediction, load };
  // Only the outermost share of a thread counts (a function run inside another's step).
  explicit CoreShare(Kind kind);
  ~CoreShare();
  CoreShare(const CoreShare&) = delete;
  CoreShare& operator=(const CoreShare&) = delete;

 private:
  bool outermost_;
};

// The calling thread's team, its caller included: at most `cap` (what the setting and the
// process allow this thread) and within `cores`, the budget of the whole process. With
// `stepStarts` (a step that takes a team begins) the thread's part is looked at again;
// otherwise its team stays as it was. Outside a share the answer is `cap`.
int budgetedTeam(int cap, int cores, bool stepStarts);

// Whether the calling thread's workers were ended since it last asked (a load or a prediction
// above its part gives them back): a team on that thread then needs workers made anew.
bool workersWereEnded();

// fork() handlers (pthread_atfork): the budget's lock is taken before the fork and let go in
// the parent after it; in the child, forgetParentThreads lets it go and counts only the
// forking thread's own share (the other threads, and every worker, stay in the parent), and
// marks the forking thread, whose libgomp pool still names the parent's workers: a region of
// more than one thread, or a pause, would wait for them for good.
void holdBudgetAcrossFork();
void releaseBudgetAfterFork();
void forgetParentThreads();

// Whether the calling thread is the one that forked this process (see forgetParentThreads):
// its work then stays on it.
bool callerForkedTheProcess();

}  // namespace coreml::mil
