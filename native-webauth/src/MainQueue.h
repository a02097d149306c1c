#pragma once

#include <napi.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace webauth {

// The JavaScript thread of one Node-API environment as a queue other threads can hand work
// to and wait for, the way platform completions are handed to the main dispatch queue.
class MainQueue {
 public:
  using Work = std::function<void(Napi::Env)>;

  // Call on the JavaScript thread.
  static std::shared_ptr<MainQueue> create(Napi::Env env);
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  bool isMainThread() const { return std::this_thread::get_id() == mainThread_; }

  // Runs `work` on the JavaScript thread and returns once it has run. On the JavaScript thread
  // itself it runs at once: waiting there for the queue would wait for itself. False when the
  // work was dropped because the environment is shutting down.
  bool runSync(Work work);

  // While sign-ins run, the event loop must stay alive to deliver their outcome (JavaScript
  // thread only).
  void retainLoop();
  void releaseLoop();

  // Environment teardown (JavaScript thread): drops queued and later work and wakes every
  // thread still waiting.
  void close();

 private:
  struct Item {
    Work work;
    bool done = false;
  };

  explicit MainQueue(Napi::Env env);
  static void callJs(napi_env env, napi_value, void* context, void*);
  void drain(napi_env env);
  void runHere(napi_env env, const Work& work);

  napi_env env_;
  std::thread::id mainThread_;
  napi_threadsafe_function tsfn_ = nullptr;
  int loopUsers_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Item>> items_;
  bool closed_ = false;
};

}  // namespace webauth
