#pragma once

#include <mutex>
#include <utility>

namespace dispatch {

// Base of an actor: a class whose public operations run one at a time. Each public
// operation takes the actor's lock for its whole body, through `isolated`:
//
//   class ProgressEmitter : dispatch::Actor {
//    public:
//     void reportProgress(double v) { isolated([&] { reportLocked(v); }); }
//    private:
//     void reportLocked(double v);   // state touched only with the lock held
//   };
//
// The lock is not re-entrant: a public operation must not call another public operation of
// the same actor (call the private, lock-free helpers instead), and must not wait for
// something that needs this actor. Callbacks to the outside are best made after the lock is
// released.
class Actor {
 protected:
  Actor() = default;
  ~Actor() = default;
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  template <class F>
  decltype(auto) isolated(F&& body) const {
    std::lock_guard lock(actorMutex_);
    return std::forward<F>(body)();
  }
  std::mutex& actorMutex() const noexcept { return actorMutex_; }

 private:
  mutable std::mutex actorMutex_;
};

}  // namespace dispatch
