#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace x11 {

// One client connection to an X server. Opening installs an error handler that records
// protocol errors instead of ending the process, because windows that vanish between two
// requests are routine for a program that inspects other clients' windows.
class Connection {
 public:
  // Opens the display named by `name`, or $DISPLAY when empty; nothing when it cannot, or when
  // its server does not answer the connection set-up within a few seconds (ServerProbe).
  // `failure`, when given, receives the reason in a few words.
  static std::unique_ptr<Connection> open(const std::string& name = {},
                                          std::string* failure = nullptr);
  ~Connection();

  // The longest a call on the connection waits for the server.
  static constexpr std::chrono::milliseconds roundTripLimit{5000};

  // Bounds the calls made on the connection while it lives, each from its own start: a call
  // that waits for the server longer than `limit` has the connection shut down under it, so
  // that the call returns with a failure instead of waiting for ever, and every later call
  // fails at once (broken()). Deadlines nest. Not for waiting on events, which may rightly
  // take any time.
  class Deadline {
   public:
    explicit Deadline(const Connection& connection,
                      std::chrono::milliseconds limit = roundTripLimit);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

   private:
    const Connection& connection_;
  };

  // True once the connection has failed (shut down after a deadline, or lost); every call on
  // it then fails without waiting.
  bool broken() const;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ::Display* display() const { return display_; }
  ::Window root() const;
  ::Atom atom(const char* name) const;
  std::string atomName(::Atom atom) const;

  // Whole property value (any format), or nothing when absent or of another type.
  // `type` AnyPropertyType accepts every type; the actual type is returned in `actualType`.
  struct Property {
    ::Atom type = None;
    int format = 0;
    std::vector<unsigned char> bytes;  // for format 32 the values are unsigned long each
    std::size_t itemCount = 0;
  };
  std::optional<Property> property(::Window window, ::Atom name,
                                   ::Atom type = AnyPropertyType) const;
  std::optional<unsigned long> cardinalProperty(::Window window, ::Atom name, ::Atom type) const;

  // Runs `fn` with protocol errors caught; returns false when one occurred meanwhile.
  template <typename Fn>
  bool guarded(Fn&& fn) {
    sync();
    resetError();
    fn();
    sync();
    return !hadError();
  }
  void sync() const;
  void resetError();
  bool hadError() const;

 private:
  struct Watchdog;
  explicit Connection(::Display* display);
  ::Display* display_;
  std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace x11
