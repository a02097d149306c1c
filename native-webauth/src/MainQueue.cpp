/*
 * Hands work from other threads to the JavaScript thread of one Node-API environment and blocks
 * the caller until that work has run. `runSync()` queues an item and signals a thread-safe
 * function, whose callback drains the queue there. The mutex guards the queue and the done flags,
 * and one condition variable serves all waiters, so each rechecks its own item after a wake.
 */
#include "MainQueue.h"

#include <syslog.h>

namespace webauth {

MainQueue::MainQueue(Napi::Env env) : env_(env), mainThread_(std::this_thread::get_id()) {}

std::shared_ptr<MainQueue> MainQueue::create(Napi::Env env) {
  std::shared_ptr<MainQueue> queue(new MainQueue(env));
  napi_value name = Napi::String::New(env, "native-webauth completion");
  // The context is a raw pointer that does not keep the queue alive, so `close()` has to come
  // before destruction. Size 0 means an unbounded queue, and 1 is the initial thread count.
  napi_status status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr,
                                                       nullptr, queue.get(), callJs, &queue->tsfn_);
  NAPI_THROW_IF_FAILED(env, status, nullptr);
  // Only a running sign-in keeps the process alive, not the loaded addon.
  napi_unref_threadsafe_function(env, queue->tsfn_);
  return queue;
}

MainQueue::~MainQueue() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool MainQueue::runSync(Work work) {
  if (isMainThread()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return false;
    }
    runHere(env_, work);
    return true;
  }
  // Shared by the queue and the waiting caller, so the caller can still read `done` after
  // `close()` has cleared the queue.
  auto item = std::make_shared<Item>();
  item->work = std::move(work);
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return false;
  items_.push_back(item);
  // Called under the lock so that `close()` cannot release the function in between.
  if (napi_call_threadsafe_function(tsfn_, nullptr, napi_tsfn_nonblocking) != napi_ok) {
    // The lock has been held since the push, so the last item is still this one.
    items_.pop_back();
    return false;
  }
  changed_.wait(lock, [&] { return item->done || closed_; });
  return item->done;
}

void MainQueue::callJs(napi_env env, napi_value, void* context, void*) {
  if (env == nullptr) return;  // the function is being torn down
  static_cast<MainQueue*>(context)->drain(env);
}

// One wake may run several items, so a later wake can find the queue empty.
void MainQueue::drain(napi_env env) {
  for (;;) {
    std::shared_ptr<Item> item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (items_.empty() || closed_) return;
      item = items_.front();
      items_.pop_front();
    }
    // Runs without the lock, so other threads can queue work meanwhile.
    runHere(env, item->work);
    std::lock_guard<std::mutex> lock(mutex_);
    item->done = true;
    changed_.notify_all();
  }
}

void MainQueue::runHere(napi_env env, const Work& work) {
  Napi::Env napiEnv(env);
  Napi::HandleScope scope(napiEnv);
  try {
    work(napiEnv);
  } catch (const Napi::Error& error) {
    // The work settles promises; an engine failure there has nobody to report to but the log.
    syslog(LOG_WARNING, "native-webauth: completion failed: %s", error.what());
  }
}

void MainQueue::retainLoop() {
  if (closed_ || tsfn_ == nullptr) return;
  // Only the change from 0 to 1 user refs the function; a second sign-in just counts, and the last
  // release unrefs it.
  if (loopUsers_++ == 0) napi_ref_threadsafe_function(env_, tsfn_);
}

void MainQueue::releaseLoop() {
  if (closed_ || tsfn_ == nullptr || loopUsers_ == 0) return;
  if (--loopUsers_ == 0) napi_unref_threadsafe_function(env_, tsfn_);
}

void MainQueue::close() {
  napi_threadsafe_function tsfn = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    items_.clear();
    tsfn = tsfn_;
    tsfn_ = nullptr;
    changed_.notify_all();
  }
  // The handle was taken and nulled under the lock, so it is released once.
  if (tsfn != nullptr) napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
}

}  // namespace webauth
