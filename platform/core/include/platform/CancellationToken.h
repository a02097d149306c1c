#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

// Cooperative cancellation shared between a task and whoever may cancel it. Copies share
// one state; a default-constructed token can be cancelled like any other.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool isCancelled() const noexcept;
  // Throws CancellationError when cancelled.
  void checkCancellation() const;

  // Runs `handler` once when the token is cancelled (at once if it already is). Handlers run
  // on the cancelling thread and must not block. Returns an id for `removeHandler`.
  std::size_t onCancel(std::function<void()> handler) const;
  void removeHandler(std::size_t id) const;

  // A token cancelled whenever `this` is cancelled, that can also be cancelled on its own.
  CancellationToken child() const;
  // Whether this token is `ancestor` itself (a copy of it) or was made from it through
  // child(), at any depth: whether the work it belongs to is part of `ancestor`'s.
  bool descendsFrom(const CancellationToken& ancestor) const noexcept;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform
