/*
 * A cancel flag with callbacks, kept in a State held by shared_ptr. Registration and cancel both
 * decide under its mutex, so a handler is either in the list that cancel takes or run at once by
 * onCancel. A child hangs on its parent as one more handler.
 */
#include "platform/CancellationToken.h"

#include <utility>

#include "platform/Error.h"

namespace platform {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::size_t nextId = 1;
  std::vector<std::pair<std::size_t, std::function<void()>>> handlers;
  // Set once, before the token is handed out.
  std::weak_ptr<State> parent;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::pair<std::size_t, std::function<void()>>> handlers;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    handlers.swap(state_->handlers);
  }
  // Run with the mutex released, since a handler may register or remove handlers on this same
  // token, which locks it again.
  for (auto& [id, handler] : handlers) handler();
}

bool CancellationToken::isCancelled() const noexcept { return state_->cancelled.load(); }

void CancellationToken::checkCancellation() const {
  if (isCancelled()) throw CancellationError();
}

std::size_t CancellationToken::onCancel(std::function<void()> handler) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      auto id = state_->nextId++;
      state_->handlers.emplace_back(id, std::move(handler));
      return id;
    }
  }
  handler();
  // Ids start at 1, so 0 matches no entry in removeHandler.
  return 0;
}

void CancellationToken::removeHandler(std::size_t id) const {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->handlers, [id](const auto& entry) { return entry.first == id; });
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  child.state_->parent = state_;
  std::weak_ptr<State> weak = child.state_;
  // The weak reference keeps the parent from holding the child alive. Under a parent already
  // cancelled this runs at once, and the child is returned cancelled.
  onCancel([weak] {
    if (auto state = weak.lock()) CancellationToken(state).cancel();
  });
  return child;
}

bool CancellationToken::descendsFrom(const CancellationToken& ancestor) const noexcept {
  for (auto state = state_; state; state = state->parent.lock()) {
    if (state == ancestor.state_) return true;
  }
  return false;
}

}  // namespace platform
