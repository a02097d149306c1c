#pragma once

#include <mutex>

namespace coreml::mil {

// A lock of the runtime that fork() never leaves held in the child. fork() keeps only the
// forking thread: a lock that another thread held at that moment (a load packing weights, a
// prediction taking its memory) would stay held in the child for good, and the child's next
// load or prediction of the same model would wait for it. Every live ForkHeldMutex is therefore
// taken before a fork, kind by kind in the order of Kind, and let go on both sides after it
// (see holdLocksAcrossFork).
//
// Rules for code that holds one: take other ForkHeldMutexes only of later kinds, and make or
// destroy none (the fork holds the list of live ones while it waits for each).
class ForkHeldMutex {
 public:
  // In the order a fork takes them: a thread that holds one kind takes only later kinds.
  enum class Kind {
    productMaking,   // the one maker of the library's primitives at a time
    productPlan,     // a product's packed weights and primitives
    functionMemory,  // a function's memory plans
    weightMappings,  // the live mappings of weight files
    stripWeights,    // the linear layers' reordered weights programs share
  };

  explicit ForkHeldMutex(Kind kind);
  ~ForkHeldMutex();
  ForkHeldMutex(const ForkHeldMutex&) = delete;
  ForkHeldMutex& operator=(const ForkHeldMutex&) = delete;

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  friend void holdLocksAcrossFork();
  friend void releaseLocksAfterFork();

  std::mutex mutex_;
  Kind kind_;
  ForkHeldMutex* previous_ = nullptr;
  ForkHeldMutex* next_ = nullptr;
};

// fork() handlers: every live ForkHeldMutex is taken before the fork (waiting for the threads
// that hold one to let go), and let go after it, in the parent and in the child.
void holdLocksAcrossFork();
void releaseLocksAfterFork();

}  // namespace coreml::mil
