#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "dispatch/DispatchError.h"

namespace dispatch {

// An actor (see Actor.h) whose operations may hand control to outside code while they hold
// the lock, as a recognizer calls its transcript callbacks: a call back into the same actor
// from that code, on the thread holding the lock, throws DispatchError(syncOnCurrentQueue)
// instead of deadlocking. Calls from other threads wait for the lock as usual.
class CheckedActor {
 protected:
  CheckedActor() = default;
  ~CheckedActor() = default;
  CheckedActor(const CheckedActor&) = delete;
  CheckedActor& operator=(const CheckedActor&) = delete;

  template <class F>
  decltype(auto) isolated(F&& body) const {
    if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
      throw DispatchError(DispatchError::Code::syncOnCurrentQueue,
                          "An actor's operation was called from inside one of its own "
                          "operations (a callback must not call back into its caller)");
    }
    std::lock_guard lock(mutex_);
    struct Owner {
      std::atomic<std::thread::id>& owner;
      explicit Owner(std::atomic<std::thread::id>& o) : owner(o) {
        owner.store(std::this_thread::get_id(), std::memory_order_release);
      }
      ~Owner() { owner.store(std::thread::id(), std::memory_order_release); }
    } owner(owner_);
    return std::forward<F>(body)();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace dispatch
