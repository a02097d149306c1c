/*
 * Keeps clipboard contents available after the calling program exits, by forking a detached
 * process that owns the X selection. startClipboardKeeper() forks twice and waits on a pipe for
 * one status byte; keeperMain() cuts the ties to the parent and opens its own X connection. Keeper
 * then optionally waits for a change of owner, takes the selection and answers requests in an
 * event loop. Large contents go out in slices, each sent when the requestor deletes the previous
 * one. The process ends once the selection is lost and no sends remain.
 */
#include "appkit/ClipboardKeeper.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "x11/Connection.h"

namespace appkit {
namespace {

// One incremental send in progress: the requestor deletes the property to ask for more.
struct Outgoing {
  ::Window requestor;
  ::Atom property;
  // Points into the plan's target list, which must stay unchanged while a send is in progress.
  const ClipboardKeeperPlan::Target* target;
  std::size_t offset;
  std::chrono::steady_clock::time_point lastActivity;
};

// setReadyFd() comes first so that a status can be reported; waitForChange() is called only for a
// deferred plan, and run() last.
class Keeper {
 public:
  Keeper(x11::Connection& c, const ClipboardKeeperPlan& plan) : c_(c), plan_(plan) {
    ::Display* d = c.display();
    // Never mapped, so it stays invisible; it exists to own the selection and to receive events.
    window_ = XCreateSimpleWindow(d, c.root(), -10, -10, 1, 1, 0, 0, 0);
    // serverTime() relies on property events from this window.
    XSelectInput(d, window_, PropertyChangeMask);
    clipboard_ = c.atom("CLIPBOARD");
    targetsAtom_ = c.atom("TARGETS");
    timestampAtom_ = c.atom("TIMESTAMP");
    incr_ = c.atom("INCR");
    // Returns 0 when the server lacks big requests; the ordinary limit applies then.
    long maxRequest = XExtendedMaxRequestSize(d);
    if (maxRequest == 0) maxRequest = XMaxRequestSize(d);
    // Request sizes are counted in 4-byte units, and half of the limit is used to leave room. A
    // limit of 65535 units gives 131070 bytes; larger limits are capped at 262144.
    chunk_ = std::min<std::size_t>(static_cast<std::size_t>(maxRequest) * 4 / 2, 1u << 18);
  }

  // Waits for the owner to change; false when it did not within the plan's window.
  bool waitForChange() {
    ::Display* d = c_.display();
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(d, &eventBase, &errorBase)) return false;
    // Subscribing and syncing come before the owner is read. A change before the read shows up in
    // the comparison, and one after it arrives as an event; reading first would leave a gap
    // between the two.
    XFixesSelectSelectionInput(d, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XSync(d, False);
    // Reported before the wait, so the parent can go on while the keeper watches.
    signalReady('1');
    if (XGetSelectionOwner(d, clipboard_) != plan_.expectedOwner) return true;
    auto deadline = std::chrono::steady_clock::now() + plan_.changeWindow;
    while (std::chrono::steady_clock::now() < deadline) {
      ::XEvent e;
      // Xlib may already have read events into its queue, where poll() cannot see them, so the
      // queue is emptied before sleeping on the socket.
      while (XPending(d)) {
        XNextEvent(d, &e);
        if (e.type == eventBase + XFixesSelectionNotify) return true;
      }
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
    return false;
  }

  // Takes the clipboard and serves it; returns when the keeper's work is over.
  void run() {
    ::Display* d = c_.display();
    if (plan_.targets.empty()) {
      XSetSelectionOwner(d, clipboard_, None, CurrentTime);
      XSync(d, False);
      signalReady('1');
      return;
    }
    // Ownership needs a real server time: answer() compares the requests' times with it.
    time_ = serverTime();
    XSetSelectionOwner(d, clipboard_, window_, time_);
    // The server ignores a claim older than the last ownership change, so the result is read back.
    bool owned = XGetSelectionOwner(d, clipboard_) == window_;
    signalReady(owned ? '1' : '0');
    if (!owned) return;
    offerToClipboardManager();
    bool lost = false;
    // Losing the clipboard does not cut off requestors in the middle of a large transfer; the loop
    // goes on until those sends finish or expire.
    while (!lost || !outgoing_.empty()) {
      ::XEvent e;
      if (!XPending(d)) {
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, 1000);
        // The poll above returns after a second at most, so stalled sends are found even when no
        // events arrive.
        expireStalledSends(lost);
        continue;
      }
      XNextEvent(d, &e);
      switch (e.type) {
        case SelectionRequest:
          answer(e.xselectionrequest);
          break;
        case SelectionClear:
          if (e.xselectionclear.selection == clipboard_) lost = true;
          break;
        case PropertyNotify:
          // Our own writes raise property events as well; only a deletion means the requestor is
          // ready for more.
          if (e.xproperty.state == PropertyDelete)
            continueSend(e.xproperty.window, e.xproperty.atom);
          break;
        default:
          break;
      }
    }
  }

  void setReadyFd(int fd) { readyFd_ = fd; }

 private:
  void signalReady(char status) {
    if (readyFd_ < 0) return;
    ssize_t ignored = ::write(readyFd_, &status, 1);
    (void)ignored;
    ::close(readyFd_);
    // Makes later calls do nothing. A deferred plan reports in waitForChange() and reaches this
    // again from run().
    readyFd_ = -1;
  }

  // A real timestamp for taking ownership, from a zero-length property append.
  ::Time serverTime() {
    ::Display* d = c_.display();
    ::Atom stamp = c_.atom("PARLUNE_LENS_TIME");
    // Appending nothing leaves the property's contents alone but makes the server send a
    // PropertyNotify stamped with its clock.
    XChangeProperty(d, window_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    ::XEvent e;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (XCheckTypedWindowEvent(d, window_, PropertyNotify, &e) && e.xproperty.atom == stamp) {
        return e.xproperty.time;
      }
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, 10);
    }
    // With no answer within a second, ownership is claimed without a known time, and answer() then
    // turns no request away for being too old.
    return CurrentTime;
  }

  void offerToClipboardManager() {
    ::Display* d = c_.display();
    ::Atom manager = c_.atom("CLIPBOARD_MANAGER");
    if (XGetSelectionOwner(d, manager) == None) return;
    // The manager fetches our targets and keeps them; it usually takes the clipboard over,
    // which ends this process through SelectionClear.
    XConvertSelection(d, manager, c_.atom("SAVE_TARGETS"), None, window_, time_);
    XFlush(d);
  }

  const ClipboardKeeperPlan::Target* find(::Atom target) {
    std::string name = c_.atomName(target);
    for (const auto& t : plan_.targets) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }

  // Each request gets a SelectionNotify, refused ones included, so that the requestor does not
  // wait for nothing.
  void answer(const ::XSelectionRequestEvent& r) {
    ::Display* d = c_.display();
    ::Atom property = r.property == None ? r.target : r.property;  // obsolete clients
    bool ok = false;
    c_.resetError();
    // A request dated before we took the clipboard was meant for an earlier owner. CurrentTime
    // carries no date and is let through.
    if (r.selection != clipboard_ || (r.time != CurrentTime && r.time < time_)) {
      ok = false;
    } else if (r.target == targetsAtom_) {
      // Xlib expects format 32 data as an array of longs, and Atom is an unsigned long, so the
      // vector can be passed as it is.
      std::vector<::Atom> atoms{targetsAtom_, timestampAtom_};
      for (const auto& t : plan_.targets) atoms.push_back(c_.atom(t.name.c_str()));
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()),
                      static_cast<int>(atoms.size()));
      ok = true;
    } else if (r.target == timestampAtom_) {
      long t = static_cast<long>(time_);
      XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&t), 1);
      ok = true;
    } else if (const auto* t = find(r.target)) {
      ok = send(r.requestor, property, *t);
    }
    ::XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    // A property of None tells the requestor that the conversion failed.
    reply.xselection.property = ok ? property : None;
    reply.xselection.time = r.time;
    // Sent after the property is written, since the requestor reads it as soon as this arrives.
    XSendEvent(d, r.requestor, False, NoEventMask, &reply);
    XSync(d, False);
  }

  // With a slice size of 262144, contents of exactly that many bytes go out in one write, while
  // one byte more starts an incremental transfer.
  bool send(::Window requestor, ::Atom property, const ClipboardKeeperPlan::Target& t) {
    ::Display* d = c_.display();
    const std::string& bytes = t.data.bytes;
    if (bytes.size() <= chunk_) {
      write(requestor, property, t, 0, bytes.size());
      return true;
    }
    // Deletions on the requestor's window must be watched before the INCR property appears, or a
    // quick requestor's first deletion would be missed.
    XSelectInput(d, requestor, PropertyChangeMask);
    long size = static_cast<long>(bytes.size());
    XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    // The offset starts at 0 because the INCR property announces only the size; the first data
    // follows the first deletion.
    outgoing_.push_back({requestor, property, &t, 0, std::chrono::steady_clock::now()});
    return true;
  }

  // Offset and length are in bytes, while XChangeProperty() counts units of the format. For format
  // 32, 8 bytes are widened to two longs and passed with a count of 2.
  void write(::Window requestor, ::Atom property, const ClipboardKeeperPlan::Target& t,
             std::size_t offset, std::size_t length) {
    ::Display* d = c_.display();
    ::Atom type = t.data.type != None ? c_.atom(t.typeName.c_str()) : c_.atom(t.name.c_str());
    int format = t.data.format;
    const char* start = t.data.bytes.data() + offset;
    if (format == 32) {
      std::string longs = wireToLongs(std::string(start, length));
      XChangeProperty(d, requestor, property, type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(longs.data()),
                      static_cast<int>(length / 4));
    } else {
      int unit = format == 16 ? 2 : 1;
      XChangeProperty(d, requestor, property, type, format == 16 ? 16 : 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(start),
                      static_cast<int>(length / unit));
    }
  }

  void continueSend(::Window requestor, ::Atom property) {
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      const std::string& bytes = it->target->data.bytes;
      // With slices of 262144, 600000 bytes go out as 262144, 262144 and 75712. The next deletion
      // gives length 0, and that empty write tells the requestor the transfer is complete.
      std::size_t length = std::min(chunk_, bytes.size() - it->offset);
      // Slices of 16- and 32-bit data must hold whole units.
      if (it->target->data.format == 32) length -= length % 4;
      // A slice size of 131070 is not a multiple of 4, so 32-bit data goes in slices of 131068;
      // the two bytes left over move to the next slice.
      if (it->target->data.format == 16) length -= length % 2;
      write(requestor, property, *it->target, it->offset, length);
      it->offset += length;
      it->lastActivity = std::chrono::steady_clock::now();
      if (length == 0) {
        XSelectInput(c_.display(), requestor, NoEventMask);
        // Invalidates the iterator, so the function returns without touching it again.
        outgoing_.erase(it);
      }
      XFlush(c_.display());
      return;
    }
  }

  // Drops sends whose requestor has stopped asking: after 30 seconds normally, after 5 once the
  // clipboard is lost, because they alone keep the process alive then.
  void expireStalledSends(bool lost) {
    auto now = std::chrono::steady_clock::now();
    std::erase_if(outgoing_, [&](const Outgoing& o) {
      return now - o.lastActivity > std::chrono::seconds(lost ? 5 : 30);
    });
  }

  x11::Connection& c_;
  // Only a reference, so the plan must outlive the keeper; keeperMain() never returns, which keeps
  // its argument alive.
  const ClipboardKeeperPlan& plan_;
  ::Window window_;
  ::Atom clipboard_, targetsAtom_, timestampAtom_, incr_;
  ::Time time_ = CurrentTime;
  std::size_t chunk_;
  std::vector<Outgoing> outgoing_;
  int readyFd_ = -1;
};

// The keeper's work ends with the X server; it must not run the exit handlers of the
// program it was forked from.
int endWithServer(::Display*) { ::_exit(0); }

[[noreturn]] void keeperMain(const std::string& displayName, const ClipboardKeeperPlan& plan,
                             int readyFd) {
  ::setsid();
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // Replacing the standard streams releases the parent's, so whoever reads the program's output
  // sees it end when the program exits.
  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
  }
  // Drop every inherited descriptor, the parent's X connection above all: holding it
  // would keep the parent's resources alive on the server.
  int keep = ::fcntl(readyFd, F_DUPFD_CLOEXEC, 3);
  ::close_range(3, keep > 3 ? static_cast<unsigned>(keep - 1) : 2u, 0);
  ::close_range(static_cast<unsigned>(keep + 1), ~0u, 0);
  // Xlib calls this handler when the connection is lost; its default would run exit().
  XSetIOErrorHandler(endWithServer);
  // The keeper needs a connection of its own, since two processes cannot share one.
  auto connection = x11::Connection::open(displayName);
  if (!connection) {
    char fail = '0';
    ssize_t ignored = ::write(keep, &fail, 1);
    (void)ignored;
    ::_exit(1);
  }
  Keeper keeper(*connection, plan);
  keeper.setReadyFd(keep);
  // With no change in time there is nothing to restore, and the clipboard is left untouched.
  if (plan.onlyAfterChange && !keeper.waitForChange()) ::_exit(0);
  keeper.run();
  ::_exit(0);
}

}  // namespace

bool startClipboardKeeper(const std::string& displayName, const ClipboardKeeperPlan& plan) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return false;
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    // A second fork leaves the keeper without a parent waiting on it.
    pid_t keeper = ::fork();
    // The middle process leaves at once, so the parent's waitpid() returns quickly and the keeper
    // is adopted by the system.
    if (keeper != 0) ::_exit(keeper < 0 ? 1 : 0);
    // Does not return, so the child never runs the parent's code below.
    keeperMain(displayName, plan, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  char ready = '0';
  pollfd fd{pipeFds[0], POLLIN, 0};
  bool ok = false;
  // The parent has closed its own write end, so a keeper that dies without reporting closes the
  // pipe and read() returns 0, which counts as failure. So does silence for 3 seconds.
  if (::poll(&fd, 1, 3000) > 0 && ::read(pipeFds[0], &ready, 1) == 1) ok = ready == '1';
  ::close(pipeFds[0]);
  return ok;
}

}  // namespace appkit
