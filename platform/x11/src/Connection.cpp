#include "x11/Connection.h"

#include <X11/Xatom.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "x11/ServerProbe.h"

namespace x11 {
namespace {

std::atomic<bool> lastRequestFailed{false};

int recordError(::Display*, ::XErrorEvent*) {
  lastRequestFailed = true;
  return 0;
}

// A lost connection is an error of that connection alone: Xlib's default ends the process.
int ignoreLostConnection(::Display*) { return 0; }

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(recordError);
    // Only in place of Xlib's own: a program that set its own (the clipboard keeper ends with
    // its server) keeps it.
    const XIOErrorHandler previous = XSetIOErrorHandler(nullptr);
    const XIOErrorHandler xlibDefault = XSetIOErrorHandler(previous);
    if (previous == xlibDefault) XSetIOErrorHandler(ignoreLostConnection);
  });
}

std::string displayText(const std::string& name) {
  if (!name.empty()) return name;
  const char* variable = std::getenv("DISPLAY");
  return variable ? variable : "";
}

}  // namespace

// Shuts the connection's socket down when an armed deadline passes. The socket stays open
// (only shut down), so its number cannot be reused while Xlib still holds it.
struct Connection::Watchdog {
  explicit Watchdog(int fd) : fd(fd) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }

  void arm(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(mutex);
    ++depth;
    deadline = std::chrono::steady_clock::now() + limit;
    if (!thread.joinable()) {
      try {
        thread = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: the calls run unbounded, as Xlib's own.
      }
    }
    changed.notify_all();
  }

  void disarm() {
    std::lock_guard<std::mutex> lock(mutex);
    if (depth > 0) --depth;
    changed.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      if (depth == 0 || lost) {
        changed.wait(lock);
      } else if (changed.wait_until(lock, deadline) == std::cv_status::timeout && depth > 0 &&
                 std::chrono::steady_clock::now() >= deadline) {
        lost = true;
        ::shutdown(fd, SHUT_RDWR);
      }
    }
  }

  const int fd;
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;
  int depth = 0;
  std::chrono::steady_clock::time_point deadline;
  bool stopping = false;
  std::atomic<bool> lost{false};
};

std::unique_ptr<Connection> Connection::open(const std::string& name, std::string* failure) {
  installErrorHandler();
  const auto fail = [&](const std::string& why) -> std::unique_ptr<Connection> {
    if (failure) *failure = why;
    return nullptr;
  };
  const std::string shown = displayText(name);
  const ServerProbe probe(name);
  switch (probe.result()) {
    case ServerProbe::Result::noDisplay:
      return fail("no display: DISPLAY is not set");
    case ServerProbe::Result::noServer:
      return fail("no X server answers at display " + shown);
    case ServerProbe::Result::silent:
      return fail("the X server at display " + shown + " accepted the connection but stopped " +
                  "answering");
    case ServerProbe::Result::answers:
    case ServerProbe::Result::unknown:
      break;
  }
  ::Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return fail("the X server at display " + shown + " refused the connection");
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(::Display* display)
    : display_(display), watchdog_(std::make_unique<Watchdog>(ConnectionNumber(display))) {
  XSetIOErrorExitHandler(
      display_, [](::Display*, void* watchdog) { static_cast<Watchdog*>(watchdog)->lost = true; },
      watchdog_.get());
}

Connection::~Connection() {
  // Closing waits for the server once more; the bounded round trip first leaves it an answer
  // already come or a connection already broken.
  sync();
  watchdog_.reset();
  XCloseDisplay(display_);
}

Connection::Deadline::Deadline(const Connection& connection, std::chrono::milliseconds limit)
    : connection_(connection) {
  connection_.watchdog_->arm(limit);
}

Connection::Deadline::~Deadline() { connection_.watchdog_->disarm(); }

bool Connection::broken() const { return watchdog_->lost; }

::Window Connection::root() const { return DefaultRootWindow(display_); }

::Atom Connection::atom(const char* name) const {
  const Deadline bounded(*this);
  const ::Atom atom = XInternAtom(display_, name, False);
  // A failed call leaves its answer undefined.
  return broken() ? None : atom;
}

std::string Connection::atomName(::Atom atom) const {
  if (atom == None) return {};
  const Deadline bounded(*this);
  char* name = XGetAtomName(display_, atom);
  if (!name) return {};
  std::string result(name);
  XFree(name);
  return broken() ? std::string() : result;
}

std::optional<Connection::Property> Connection::property(::Window window, ::Atom name,
                                                         ::Atom type) const {
  const Deadline bounded(*this);
  Property result;
  long offset = 0;
  // Read in slices so that a large property is fetched whole without a size guess.
  for (;;) {
    ::Atom actualType = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    lastRequestFailed = false;
    int status = XGetWindowProperty(display_, window, name, offset, 1 << 16, False, type,
                                    &actualType, &format, &count, &remaining, &data);
    if (status != Success || lastRequestFailed || broken() || actualType == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    if (type != AnyPropertyType && actualType != type) {
      if (data) XFree(data);
      return std::nullopt;
    }
    std::size_t unit = format == 32 ? sizeof(unsigned long) : static_cast<std::size_t>(format / 8);
    if (data && count > 0) {
      result.bytes.insert(result.bytes.end(), data, data + count * unit);
    }
    if (data) XFree(data);
    result.type = actualType;
    result.format = format;
    result.itemCount += count;
    // Offsets count 32-bit units whatever the format.
    offset += static_cast<long>((count * static_cast<unsigned long>(format / 8)) / 4);
    if (remaining == 0 || count == 0) break;
  }
  return result;
}

std::optional<unsigned long> Connection::cardinalProperty(::Window window, ::Atom name,
                                                          ::Atom type) const {
  auto value = property(window, name, type);
  if (!value || value->format != 32 || value->itemCount < 1) return std::nullopt;
  unsigned long first = 0;
  std::memcpy(&first, value->bytes.data(), sizeof first);
  return first;
}

void Connection::sync() const {
  const Deadline bounded(*this);
  XSync(display_, False);
}
void Connection::resetError() { lastRequestFailed = false; }
bool Connection::hadError() const { return lastRequestFailed || broken(); }

}  // namespace x11
