#include "x11/Connection.h"

#include <X11/Xatom.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "x11/ServerProbe.h"

namespace x11 {
namespace {

std::atomic<bool> lastRequestFailed{false};

int recordError(::Display*, ::XErrorEvent*) {
  lastRequestFailed = true;
  return 0;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(recordError);
  });
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& name) {
  installErrorHandler();
  const ServerProbe probe(name);
  if (probe.result() != ServerProbe::Result::answers &&
      probe.result() != ServerProbe::Result::unknown)
    return nullptr;
  ::Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) return nullptr;
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection() { XCloseDisplay(display_); }

::Window Connection::root() const { return DefaultRootWindow(display_); }

::Atom Connection::atom(const char* name) const { return XInternAtom(display_, name, False); }

std::string Connection::atomName(::Atom atom) const {
  if (atom == None) return {};
  char* name = XGetAtomName(display_, atom);
  if (!name) return {};
  std::string result(name);
  XFree(name);
  return result;
}

std::optional<Connection::Property> Connection::property(::Window window, ::Atom name,
                                                         ::Atom type) const {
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
    if (status != Success || lastRequestFailed || actualType == None) {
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

void Connection::sync() const { XSync(display_, False); }
void Connection::resetError() { lastRequestFailed = false; }
bool Connection::hadError() const { return lastRequestFailed; }

}  // namespace x11
