#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace x11 {
class Connection;
}

namespace appkit {

// Data of one selection target as its owner sent it.
struct SelectionData {
  ::Atom type = None;
  int format = 8;
  std::string bytes;  // format 32 data is stored as 32-bit values, as on the wire
};

// Reads selections the way a requestor does: converts a target into a property of our own
// window and collects it, following incremental (INCR) transfers of large data. Every
// conversion is bounded by a time limit so that a stuck owner cannot hang the program.
class X11SelectionTransfer {
 public:
  // `window` must have been created on `connection` with PropertyChangeMask selected.
  X11SelectionTransfer(x11::Connection& connection, ::Window window);

  std::optional<SelectionData> convert(::Atom selection, ::Atom target,
                                       std::chrono::milliseconds timeLimit);

  // Largest selection we take, to bound memory when an owner offers huge data.
  static constexpr std::size_t maxBytes = 256u << 20;

 private:
  bool waitForEvent(int type, ::XEvent& event, std::chrono::steady_clock::time_point deadline);
  std::optional<SelectionData> readProperty();

  x11::Connection& connection_;
  ::Window window_;
  ::Atom property_;
  ::Atom incr_;
};

// Converts format-32 property bytes (longs in client memory) to 32-bit wire values and back.
std::string longsToWire(const unsigned char* data, std::size_t count);
std::string wireToLongs(const std::string& wire);

}  // namespace appkit
