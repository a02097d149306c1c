/*
 * Runs web sign-in sessions against a local HTTP server and a virtual X display. The fixture
 * builds a session whose completion handler fulfils a promise, and the tests read the matching
 * future to see the result and the thread that delivered it. Windows are found and closed through
 * a separate use of Xlib, as an outside observer would do it. A presentation provider has to be
 * set before a session starts.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authenticationservices/WebAuthenticationSession.h"
#include "http/LoopbackHttpServer.h"
#include "process/FreshProcess.h"
#include "x11/VirtualDisplay.h"

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Sanitized builds: GTK, fontconfig and the web engine keep process-wide caches they never
// free; full stacks let the suppressions name them precisely rather than whole libraries.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gtk_init_check\n"
         "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:webkit_web_context_new\n"
         "leak:webkit_web_view_load_request\n";
}

namespace authservices {
namespace {

using namespace std::chrono_literals;
using Code = WebAuthenticationSessionError::Code;

// What the completion handler received, plus the id of the thread it ran on, so tests can tell a
// report made inside cancel() from one made elsewhere.
struct Outcome {
  std::optional<std::string> url;
  std::optional<WebAuthenticationSessionError> error;
  std::thread::id thread;
};

// Hands out the same anchor on each request and counts the requests. An empty anchor stands for a
// provider that has no window to offer.
class FixedProvider : public PresentationContextProviding {
 public:
  explicit FixedProvider(std::optional<PresentationAnchor> anchor) : anchor_(anchor) {}
  std::optional<PresentationAnchor> presentationAnchor(const WebAuthenticationSession&) override {
    ++calls;
    return anchor_;
  }
  int calls = 0;

 private:
  std::optional<PresentationAnchor> anchor_;
};

class WebAuthenticationSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No accessibility bus here; without this GTK would go looking for one at start-up.
    setenv("NO_AT_BRIDGE", "1", 1);
    // No session bus here either: GLib would start one on the virtual display, and that would
    // keep the display, and with it this test's output, open after the test has ended.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null", 1);
  }

  void SetUp() override {
    display_ = testsupport::VirtualDisplay::shared().connection();
    // The page neither redirects nor finishes the sign-in, so a session on it stays open until a
    // test closes or cancels it.
    server_.route("/wait", testsupport::ScriptedResponse::file(
                               "<!doctype html><title>Sign in</title><p>Password</p>")
                               .header("Content-Type", "text/html"));
  }

  std::unique_ptr<WebAuthenticationSession> makeSession(std::string url) {
    // The handler shares ownership of the promise, which therefore outlives this function.
    auto promise = std::make_shared<std::promise<Outcome>>();
    // One future is kept per fixture, so a second call replaces it and waitForOutcome() then
    // refers to the newest session.
    outcome_ = promise->get_future();
    return std::make_unique<WebAuthenticationSession>(
        std::move(url), Callback::customScheme("myapp"),
        [promise](std::optional<std::string> url,
                  std::optional<WebAuthenticationSessionError> error) {
          // A promise can be set once; a second completion would throw here instead of passing
          // unnoticed.
          promise->set_value(Outcome{std::move(url), std::move(error), std::this_thread::get_id()});
        });
  }

  Outcome waitForOutcome() {
    // The wait is bounded so that a session that never reports fails the test instead of hanging
    // it. The empty Outcome then fails the caller's check for an error.
    if (outcome_.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the session never completed";
      return {};
    }
    return outcome_.get();
  }

  // A mapped top-level window other than `except`, once there is one.
  Window waitForSignInWindow(Window except = 0) {
    // Polls up to 600 times at 50 ms, about 30 seconds, since the window is created outside this
    // thread's control.
    for (int i = 0; i < 600; ++i) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      // The tree is read afresh on each round because windows come and go. Xlib allocates the
      // child list, so it has to be freed before the next round or the return.
      XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
      Window found = 0;
      for (unsigned int k = 0; k < count && found == 0; ++k) {
        // A child can vanish between the two requests, so its attributes are used only if the
        // query succeeds. Override-redirect windows, such as menus and tooltips, are not managed
        // top-levels and are passed over.
        XWindowAttributes attributes;
        if (children[k] != except && XGetWindowAttributes(display_, children[k], &attributes) &&
            attributes.map_state == IsViewable && attributes.override_redirect == False) {
          found = children[k];
        }
      }
      if (children != nullptr) XFree(children);
      if (found != 0) return found;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no sign-in window appeared";
    return 0;
  }

  bool waitForNoSignInWindow(Window except = 0) {
    // Allows 200 rounds of 50 ms, about 10 seconds, for the window to disappear. A timeout returns
    // false and leaves the failure to the caller.
    for (int i = 0; i < 200; ++i) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
      bool any = false;
      for (unsigned int k = 0; k < count; ++k) {
        XWindowAttributes attributes;
        // Once one window qualifies, the short circuit skips further attribute queries.
        any = any ||
              (children[k] != except && XGetWindowAttributes(display_, children[k], &attributes) &&
               attributes.map_state == IsViewable && !attributes.override_redirect);
      }
      if (children != nullptr) XFree(children);
      if (!any) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Window makeShellWindow() {
    Window window =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 800, 600, 0, 0, 0);
    XMapWindow(display_, window);
    // Waits until the server has processed the requests, so the window exists before its id is
    // handed to a session.
    XSync(display_, False);
    return window;
  }

  // Sends the message a window manager sends for the close button. The application gets to react
  // to it, which destroying the window from here would not allow.
  void closeLikeTheUser(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    // Format 32 means the payload is read as longs through data.l.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    // Nothing here waits for a reply, so the request must be pushed out of Xlib's buffer
    // explicitly.
    XFlush(display_);
  }

  Display* display_ = nullptr;
  testsupport::LoopbackHttpServer server_;
  std::future<Outcome> outcome_;
};

TEST_F(WebAuthenticationSessionTest, AHostRunningGLibsMainLoopIsNotTakenOver) {
  // Only a process whose sign-in thread has not started yet can show that it does not start.
  if (testsupport::ranInFreshProcess()) return;
  // Acquiring the default context makes this thread its owner, which is the state of a host that
  // runs its own GLib loop.
  GMainContext* context = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(context));
  EXPECT_FALSE(WebAuthenticationSession::isAvailable());
  auto provider = std::make_shared<FixedProvider>(std::nullopt);
  auto session = makeSession(server_.url("/wait"));
  session->setPresentationContextProvider(provider);
  EXPECT_FALSE(session->start());
  g_main_context_release(context);

  // The refusal is not permanent: once the context is released, sessions are available again.
  EXPECT_TRUE(WebAuthenticationSession::isAvailable());
}

TEST_F(WebAuthenticationSessionTest, WindowStaysOnTheShellWindowAndClosingItCancels) {
  const Window shell = makeShellWindow();
  auto provider = std::make_shared<FixedProvider>(shell);
  auto session = makeSession(server_.url("/wait"));
  session->setPresentationContextProvider(provider);
  ASSERT_TRUE(session->start());
  // The anchor has already been requested, exactly once, by the time start() returns.
  EXPECT_EQ(provider->calls, 1);

  // The shell is itself a mapped top-level window, so it has to be excluded from the search.
  const Window signIn = waitForSignInWindow(shell);
  ASSERT_NE(signIn, 0u);
  Window transientFor = 0;
  // The transient-for hint is what tells a window manager to keep the sign-in above the shell.
  ASSERT_TRUE(XGetTransientForHint(display_, signIn, &transientFor));
  EXPECT_EQ(transientFor, shell);

  closeLikeTheUser(signIn);
  Outcome outcome = waitForOutcome();
  EXPECT_FALSE(outcome.url);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->errorCode(), Code::canceledLogin);
  EXPECT_TRUE(outcome.error->isCancellation());
  // A close by the user is reported from another thread, so a handler must not assume it runs on
  // the one that called start().
  EXPECT_NE(outcome.thread, std::this_thread::get_id());
  EXPECT_TRUE(waitForNoSignInWindow(shell));
  // The display connection is shared, and a shell left behind would be mistaken for a sign-in
  // window by a test that searches without an exception.
  XDestroyWindow(display_, shell);
  XSync(display_, False);
}

TEST_F(WebAuthenticationSessionTest, AHandleThatNamesNoWindowStillShowsTheSignIn) {
  auto provider = std::make_shared<FixedProvider>(PresentationAnchor{0x7ffffff0});
  auto session = makeSession(server_.url("/wait"));
  session->setPresentationContextProvider(provider);
  ASSERT_TRUE(session->start());
  const Window signIn = waitForSignInWindow();
  ASSERT_NE(signIn, 0u);
  Window transientFor = 0;
  // Either a missing hint or a hint of 0 is accepted; what matters is that the window is not tied
  // to the bad handle.
  EXPECT_FALSE(XGetTransientForHint(display_, signIn, &transientFor) && transientFor != 0);

  // Cancelling reports at once, on the cancelling thread, and takes the window away.
  session->cancel();
  // A zero timeout proves the handler had finished before cancel() returned.
  ASSERT_EQ(outcome_.wait_for(0s), std::future_status::ready);
  Outcome outcome = outcome_.get();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->errorCode(), Code::canceledLogin);
  EXPECT_EQ(outcome.thread, std::this_thread::get_id());
  EXPECT_TRUE(waitForNoSignInWindow());
}

TEST_F(WebAuthenticationSessionTest, AProviderThatIsGoneFailsWithoutAWindow) {
  auto session = makeSession(server_.url("/wait"));
  {
    // The provider's last owner ends with this block while the session lives on, so the session
    // must not be keeping it alive.
    auto provider = std::make_shared<FixedProvider>(std::nullopt);
    session->setPresentationContextProvider(provider);
  }
  // Starting still succeeds; the missing provider is reported through the handler.
  ASSERT_TRUE(session->start());
  Outcome outcome = waitForOutcome();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->errorCode(), Code::presentationContextNotProvided);
  EXPECT_EQ(outcome.error->code(), 2);
  // No request reached the server, so the failure came before the page was loaded.
  EXPECT_TRUE(server_.requests("/wait").empty());
}

TEST_F(WebAuthenticationSessionTest, RefusesWhatCannotRun) {
  auto provider = std::make_shared<FixedProvider>(std::nullopt);
  for (std::string url : {"file:///etc/passwd", "about:blank", "not a url"}) {
    auto session = makeSession(url);
    session->setPresentationContextProvider(provider);
    EXPECT_FALSE(session->start()) << url;
  }
  // Built by hand because makeSession() fixes the callback scheme to "myapp", and here the scheme
  // itself is the reason for refusal.
  auto badScheme = std::make_unique<WebAuthenticationSession>(
      server_.url("/wait"), Callback::customScheme("https"),
      [](std::optional<std::string>, std::optional<WebAuthenticationSessionError>) {});
  badScheme->setPresentationContextProvider(provider);
  EXPECT_FALSE(badScheme->start());

  auto session = makeSession(server_.url("/wait"));
  session->setPresentationContextProvider(provider);
  ASSERT_TRUE(session->start());
  // A session that is already running refuses a second start, and the first run stays intact for
  // the cancel below.
  EXPECT_FALSE(session->start());
  session->cancel();
  EXPECT_EQ(outcome_.wait_for(0s), std::future_status::ready);
  // The provider was shared with the refused sessions too, so a count of 1 shows that none of them
  // asked for an anchor.
  EXPECT_EQ(provider->calls, 1);
}

}  // namespace
}  // namespace authservices
