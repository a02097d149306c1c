#pragma once

#include <string>

#include "platform/Error.h"

namespace dispatch {

// Misuse of the concurrency layer that would otherwise deadlock or lose a result.
class DispatchError : public platform::Error {
 public:
  enum class Code {
    syncOnCurrentQueue = 1,  // sync() called from a block running on the same serial queue
    queueStopped = 2,        // work submitted to a queue that is being destroyed
    alreadyAwaited = 3,      // a task's value or a continuation's result was taken twice
  };

  DispatchError(Code code, std::string description);
  Code kind() const noexcept { return kind_; }

 private:
  Code kind_;
};

}  // namespace dispatch
