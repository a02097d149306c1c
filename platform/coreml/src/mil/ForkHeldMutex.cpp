#include "mil/ForkHeldMutex.h"

namespace coreml::mil {

namespace {

// Constant-initialised and never destroyed: instances of static storage register before main
// and leave after it.
struct LiveLocks {
  std::mutex mutex;
  ForkHeldMutex* first = nullptr;
};
constinit LiveLocks liveLocks;

constexpr ForkHeldMutex::Kind kKindsInOrder[] = {
    ForkHeldMutex::Kind::productMaking, ForkHeldMutex::Kind::productPlan,
    ForkHeldMutex::Kind::functionMemory, ForkHeldMutex::Kind::weightMappings,
    ForkHeldMutex::Kind::stripWeights};

}  // namespace

ForkHeldMutex::ForkHeldMutex(Kind kind) : kind_(kind) {
  std::lock_guard<std::mutex> lock(liveLocks.mutex);
  next_ = liveLocks.first;
  if (next_) next_->previous_ = this;
  liveLocks.first = this;
}

ForkHeldMutex::~ForkHeldMutex() {
  std::lock_guard<std::mutex> lock(liveLocks.mutex);
  if (previous_) {
    previous_->next_ = next_;
  } else {
    liveLocks.first = next_;
  }
  if (next_) next_->previous_ = previous_;
}

void holdLocksAcrossFork() {
  // Held until after the fork: no lock joins or leaves the list meanwhile, and none is left
  // half linked in the child.
  liveLocks.mutex.lock();
  for (const auto kind : kKindsInOrder) {
    for (ForkHeldMutex* m = liveLocks.first; m; m = m->next_) {
      if (m->kind_ == kind) m->mutex_.lock();
    }
  }
}

void releaseLocksAfterFork() {
  for (ForkHeldMutex* m = liveLocks.first; m; m = m->next_) m->mutex_.unlock();
  liveLocks.mutex.unlock();
}

}  // namespace coreml::mil
