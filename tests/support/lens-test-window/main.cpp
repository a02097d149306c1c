// lens-test-window --instance I --class C --title T --selected TEXT [--copy-delay-ms N]
//
// Maps a window with the given WM_CLASS and title, gives it the input focus, owns PRIMARY
// with TEXT, and on Control+C (read through the keymap, so it checks which key was sent)
// takes the CLIPBOARD with TEXT, after an optional delay. Prints "ready" once focused and
// "copy" for every copy shortcut it receives, each on its own line, then runs until killed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::string instance = "lens-test", klass = "LensTest", title = "Lens test",
              selected = "SELECTED";
  int copyDelayMs = 0;
  // Options come in flag and value pairs, so `i + 1 < argc` ignores a last flag that has no value,
  // and an unknown flag is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--instance")
      instance = argv[i + 1];
    else if (key == "--class")
      klass = argv[i + 1];
    else if (key == "--title")
      title = argv[i + 1];
    else if (key == "--selected")
      selected = argv[i + 1];
    else if (key == "--copy-delay-ms")
      copyDelayMs = std::atoi(argv[i + 1]);
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window root = DefaultRootWindow(d);
  Window w = XCreateSimpleWindow(d, root, 0, 0, 200, 100, 0, 0, 0xffffff);
  // StructureNotifyMask is what delivers the MapNotify awaited below; without it that wait would
  // not end.
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask | FocusChangeMask | PropertyChangeMask);

  // WM_CLASS is two null-terminated strings back to back, instance first: the defaults give
  // "lens-test\0LensTest\0", 19 bytes.
  std::vector<char> wmClass(instance.begin(), instance.end());
  wmClass.push_back('\0');
  wmClass.insert(wmClass.end(), klass.begin(), klass.end());
  wmClass.push_back('\0');
  XChangeProperty(d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<unsigned char*>(wmClass.data()),
                  static_cast<int>(wmClass.size()));
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  // Xlib reads format-32 property data as C longs even where a long has 64 bits, so an int here
  // would be read past its end.
  long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(d, w);
  // Focus can be set only on a viewable window (the server answers BadMatch otherwise), so wait
  // for the mapping; events that arrive earlier are dropped.
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom targets = XInternAtom(d, "TARGETS", False);
  XSetSelectionOwner(d, XA_PRIMARY, w, CurrentTime);
  // The server must have handled the focus and PRIMARY requests before "ready" tells the reader of
  // stdout to go on.
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);

  bool copyPending = false;
  auto copyAt = std::chrono::steady_clock::now();
  for (;;) {
    // The delayed copy is checked between events, so requests for PRIMARY are still answered while
    // it is pending.
    if (copyPending && std::chrono::steady_clock::now() >= copyAt) {
      XSetSelectionOwner(d, clipboard, w, CurrentTime);
      XFlush(d);
      copyPending = false;
    }
    // Events may already sit in Xlib's own queue, where poll on the socket would not see them, so
    // ask XPending first. The 10 ms limit bounds how late a due copy is noticed.
    if (!XPending(d)) {
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, 10);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == KeyPress) {
      KeySym sym = XLookupKeysym(&e.xkey, 0);
      if ((sym == XK_c || sym == XK_C) && (e.xkey.state & ControlMask)) {
        std::printf("copy\n");
        std::fflush(stdout);
        copyPending = true;
        // Another shortcut during the delay restarts it, and the clipboard is then taken once.
        copyAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(copyDelayMs);
      }
    } else if (e.type == SelectionRequest) {
      // PRIMARY and CLIPBOARD requests get the same text, since r.selection is only echoed back.
      XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      reply.xselection.property = r.property;
      if (r.target == targets) {
        Atom list[] = {targets, utf8, XA_STRING};
        XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 3);
      } else if (r.target == utf8 || r.target == XA_STRING) {
        XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(selected.data()),
                        static_cast<int>(selected.size()));
      } else {
        // A property of None tells the requestor that the conversion was refused.
        reply.xselection.property = None;
      }
      // Sent after the property is written, because the requestor reads it on this event.
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
    }
  }
}
