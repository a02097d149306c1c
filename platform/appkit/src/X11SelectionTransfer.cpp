/*
 * Fetches selection data from another X11 client. convert asks the owner to store the data in a
 * property of window_, waits for the answer, then reads and deletes the property, once or slice by
 * slice for an INCR transfer. Conversions on one window share that property and its events, so
 * they must run one after another. longsToWire and wireToLongs translate between Xlib's arrays of
 * unsigned long and packed 4-byte values.
 */
#include "appkit/X11SelectionTransfer.h"

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "x11/Connection.h"

namespace appkit {

// Xlib hands out format 32 items as unsigned long, 8 bytes each on 64-bit Linux, with 32 bits in
// use; two items shrink from 16 bytes to 8.
std::string longsToWire(const unsigned char* data, std::size_t count) {
  std::string wire(count * 4, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    unsigned long value = 0;
    std::memcpy(&value, data + i * sizeof(unsigned long), sizeof value);
    auto v32 = static_cast<std::uint32_t>(value);
    std::memcpy(wire.data() + i * 4, &v32, 4);
  }
  return wire;
}

// Trailing bytes that do not fill a 4-byte value are dropped: 10 bytes give two values.
std::string wireToLongs(const std::string& wire) {
  std::size_t count = wire.size() / 4;
  std::string longs(count * sizeof(unsigned long), '\0');
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v32 = 0;
    std::memcpy(&v32, wire.data() + i * 4, 4);
    unsigned long value = v32;
    std::memcpy(longs.data() + i * sizeof(unsigned long), &value, sizeof value);
  }
  return longs;
}

X11SelectionTransfer::X11SelectionTransfer(x11::Connection& connection, ::Window window)
    : connection_(connection),
      window_(window),
      property_(connection.atom("PARLUNE_LENS_TRANSFER")),
      incr_(connection.atom("INCR")) {}

// Looks at the queue before the clock, so an event that is already there is returned even after
// the deadline. Events of other types stay queued.
bool X11SelectionTransfer::waitForEvent(int type, ::XEvent& event,
                                        std::chrono::steady_clock::time_point deadline) {
  ::Display* d = connection_.display();
  // Flushing blocks while the server takes nothing in; the wait itself may take its time.
  const auto waitLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  const x11::Connection::Deadline bounded(connection_, x11::Connection::roundTripLimit + waitLimit);
  for (;;) {
    if (XCheckTypedWindowEvent(d, window_, type, &event)) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || connection_.broken()) return false;
    // The poll is capped at 20 ms so that a broken connection is noticed soon; adding 1 keeps a
    // remainder under a millisecond from becoming a zero wait that spins.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    XFlush(d);
    ::poll(&fd, 1, static_cast<int>(wait > 20 ? 20 : wait + 1));
    XEventsQueued(d, QueuedAfterReading);
  }
}

std::optional<SelectionData> X11SelectionTransfer::readProperty() {
  auto p = connection_.property(window_, property_);
  const x11::Connection::Deadline bounded(connection_);
  // Deletes even when the read failed, and flushes at once because an INCR owner waits for the
  // deletion.
  XDeleteProperty(connection_.display(), window_, property_);
  XFlush(connection_.display());
  if (!p) return std::nullopt;
  SelectionData data;
  data.type = p->type;
  data.format = p->format;
  if (p->format == 32) {
    data.bytes = longsToWire(p->bytes.data(), p->itemCount);
  } else {
    data.bytes.assign(p->bytes.begin(), p->bytes.end());
  }
  return data;
}

std::optional<SelectionData> X11SelectionTransfer::convert(::Atom selection, ::Atom target,
                                                           std::chrono::milliseconds timeLimit) {
  ::Display* d = connection_.display();
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  ::XEvent event;
  // Stale notifications of an earlier, timed-out conversion must not answer this one.
  while (XCheckTypedWindowEvent(d, window_, SelectionNotify, &event)) {
  }
  {
    const x11::Connection::Deadline bounded(connection_);
    XDeleteProperty(d, window_, property_);
    XConvertSelection(d, selection, target, property_, window_, CurrentTime);
    XFlush(d);
  }
  for (;;) {
    if (!waitForEvent(SelectionNotify, event, deadline)) return std::nullopt;
    // A late answer to an earlier request can still arrive after the draining above; it is skipped
    // without extending the deadline.
    if (event.xselection.selection == selection && event.xselection.target == target) break;
  }
  // The owner reports None when it cannot supply the target.
  if (event.xselection.property == None) return std::nullopt;
  // Must come before readProperty: its deletion lets an INCR owner send the first slice, and
  // draining after that could discard the slice's notice.
  while (XCheckTypedWindowEvent(d, window_, PropertyNotify, &event)) {
  }
  auto first = readProperty();
  if (!first || first->type != incr_) return first;

  // Incremental transfer: each deletion of our property asks the owner for the next slice;
  // an empty slice ends it. Slices may arrive slowly, so the limit restarts per slice.
  SelectionData whole;
  bool typed = false;
  for (;;) {
    auto sliceDeadline = std::chrono::steady_clock::now() + timeLimit;
    bool gotSlice = false;
    while (waitForEvent(PropertyNotify, event, sliceDeadline)) {
      // Our own deletions raise PropertyNotify too, with state PropertyDelete, and are passed over
      // here.
      if (event.xproperty.atom == property_ && event.xproperty.state == PropertyNewValue) {
        gotSlice = true;
        break;
      }
    }
    if (!gotSlice) return std::nullopt;
    auto slice = readProperty();
    if (!slice) return std::nullopt;
    // The real type comes with the first slice, as the opening property only said INCR. Taking it
    // before the end test gives even an empty transfer its type.
    if (!typed) {
      whole.type = slice->type;
      whole.format = slice->format;
      typed = true;
    }
    if (slice->bytes.empty()) return whole;
    // Tested before appending, so an oversized transfer yields nothing rather than a truncated
    // value.
    if (whole.bytes.size() + slice->bytes.size() > maxBytes) return std::nullopt;
    whole.bytes += slice->bytes;
  }
}

}  // namespace appkit
