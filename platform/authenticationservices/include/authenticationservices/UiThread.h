#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace authservices {

// The one thread of the process that runs GTK and the sign-in windows. Node's (or any host's)
// main thread runs its own event loop, so GTK gets a loop of its own here.
class UiThread {
 public:
  // Keeps the thread allowed to run; when the last lease goes, the windows are closed and the
  // thread is stopped and joined. Must not be released on the UI thread itself.
  class Lease {
   public:
    Lease();
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
  };

  static UiThread& shared();

  // Starts the thread and GTK when needed; false when no display can be opened or when the
  // host runs GLib's default main context itself (GTK can only run there).
  bool ensureRunning();
  bool isRunning();
  // Queues a task for the UI thread; false (task dropped) when the thread is not running.
  bool post(std::function<void()> task);
  bool isCurrent() const;

 private:
  UiThread() = default;
  void run(std::promise<bool>* ready);
  void addLease();
  void removeLease();
  void stop();

  // Starting and stopping are serialized apart from `post`, because tasks running on the
  // UI thread post further tasks while a stop waits for the thread to end.
  std::mutex lifecycle_;
  std::mutex mutex_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  bool running_ = false;
  int leases_ = 0;
};

}  // namespace authservices
