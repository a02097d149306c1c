#pragma once

#include <X11/Xlib.h>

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
  static std::unique_ptr<Connection> open(const std::string& name = {});
  ~Connection();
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
  explicit Connection(::Display* display) : display_(display) {}
  ::Display* display_;
};

}  // namespace x11
