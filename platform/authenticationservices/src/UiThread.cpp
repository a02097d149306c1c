#include "authenticationservices/UiThread.h"

#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

namespace authservices {
namespace {

using Task = std::function<void()>;

gboolean runTask(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { std::unique_ptr<Task> owned(static_cast<Task*>(data)); }

// The web engine's garbage collector suspends threads with a signal, SIGUSR1 unless told
// otherwise, and would take it over from the host (Node starts its inspector on SIGUSR1).
// Hand it a real-time signal nobody handles instead, unless the host chose one already.
// The engine's own option parser takes every JSC_* variable for one of its options and prints
// "ERROR: invalid option: JSC_SIGNAL_FOR_GC=..." in each process it starts; the threading layer
// reads the variable all the same, and those processes handle this signal, not SIGUSR1.
void chooseEngineSignal() {
  if (std::getenv("JSC_SIGNAL_FOR_GC") != nullptr) return;
  for (int signal = SIGRTMAX - 1; signal > SIGRTMIN; --signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      setenv("JSC_SIGNAL_FOR_GC", std::to_string(signal).c_str(), 0);
      return;
    }
  }
}

// GTK only ever runs GLib's default main context. A host that runs that context itself (a
// host built on GLib, such as one with its own GTK windows) leaves none for this thread: two
// threads would take turns dispatching each other's events.
bool defaultContextIsFree() {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context) || !g_main_context_acquire(context)) return false;
  g_main_context_release(context);
  return true;
}

}  // namespace

UiThread::Lease::Lease() { UiThread::shared().addLease(); }
UiThread::Lease::~Lease() { UiThread::shared().removeLease(); }

UiThread& UiThread::shared() {
  // Never destroyed: a host may exit while the thread still runs, and destroying a joinable
  // std::thread at exit would abort the process.
  static UiThread* instance = new UiThread();
  return *instance;
}

bool UiThread::ensureRunning() {
  std::lock_guard<std::mutex> life(lifecycle_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return true;
  }
  if (thread_.joinable()) thread_.join();
  if (!defaultContextIsFree()) return false;
  std::promise<bool> ready;
  std::future<bool> started = ready.get_future();
  thread_ = std::thread(&UiThread::run, this, &ready);
  if (!started.get()) {
    thread_.join();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  threadId_ = thread_.get_id();
  running_ = true;
  return true;
}

bool UiThread::isRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool UiThread::isCurrent() const { return std::this_thread::get_id() == threadId_.load(); }

bool UiThread::post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return false;
  auto owned = std::make_unique<Task>(std::move(task));
  g_idle_add_full(G_PRIORITY_DEFAULT, runTask, owned.release(), deleteTask);
  return true;
}

void UiThread::run(std::promise<bool>* ready) {
  // The sign-in window attaches to the host's X11 windows, so X11 comes first; a Wayland-only
  // session still gets a plain window.
  static std::once_flag backends;
  std::call_once(backends, [] {
    chooseEngineSignal();
    gdk_set_allowed_backends("x11,wayland");
  });
  if (!gtk_init_check(nullptr, nullptr)) {
    ready->set_value(false);
    return;
  }
  ready->set_value(true);
  gtk_main();
}

void UiThread::addLease() {
  std::lock_guard<std::mutex> life(lifecycle_);
  ++leases_;
}

void UiThread::removeLease() {
  std::lock_guard<std::mutex> life(lifecycle_);
  if (--leases_ == 0) stop();
}

void UiThread::stop() {
  if (isCurrent()) return;
  bool wasRunning = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wasRunning = running_;
    if (running_) {
      auto quit = std::make_unique<Task>([] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) g_object_ref(item->data);
        for (GList* item = windows; item != nullptr; item = item->next) {
          gtk_widget_destroy(GTK_WIDGET(item->data));
        }
        g_list_free_full(windows, g_object_unref);
        gtk_main_quit();
      });
      g_idle_add_full(G_PRIORITY_HIGH, runTask, quit.release(), deleteTask);
      running_ = false;
    }
  }
  if (thread_.joinable() && (wasRunning || !running_)) thread_.join();
  threadId_ = std::thread::id();
}

}  // namespace authservices
