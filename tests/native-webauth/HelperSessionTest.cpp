#include <dirent.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HelperSession.h"
#include "http/LoopbackHttpServer.h"
#include "x11/MuteXServer.h"
#include "x11/VirtualDisplay.h"

namespace webauth {
namespace {

using namespace std::chrono_literals;
using Code = authservices::WebAuthenticationSessionError::Code;

// Written once by the session's thread; `url` and `error` are read only after `done`.
struct Outcome {
  std::optional<std::string> url;
  std::optional<authservices::WebAuthenticationSessionError> error;
  std::atomic<bool> done{false};
};

// Helper processes this process has started and not reaped (zombies included).
std::vector<std::string> helperChildren() {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    char state = 0;
    long parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2) continue;
    if (parent == static_cast<long>(getpid()) && comm.rfind("native-webauth", 0) == 0) {
      found.push_back(std::string(entry->d_name) + " " + state);
    }
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

// Waits for the helpers of this process to be reaped: a busy machine takes seconds to unmap an
// ending helper's memory. Those still there after `limit`.
std::vector<std::string> helpersLeftAfter(std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!helperChildren().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(25ms);
  }
  return helperChildren();
}

class HelperSessionTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    setenv("NO_AT_BRIDGE", "1", 1);
    // No session bus here: without an address GLib would start one on the virtual display,
    // which would then keep that display (and this test's output) open after the test.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null", 1);
    testsupport::VirtualDisplay::shared();
    setenv("NATIVE_WEBAUTH_HELPER", NATIVE_WEBAUTH_HELPER_PATH, 1);
  }

  void SetUp() override {
    server_.route("/signin", testsupport::ScriptedResponse::redirect("myapp://auth/done?code=42"));
    server_.route("/wait", testsupport::ScriptedResponse::file(
                               "<!doctype html><title>Sign in</title><p>Password</p>")
                               .header("Content-Type", "text/html"));
  }

  std::unique_ptr<HelperSession> makeSession(const std::string& path) {
    auto session = std::make_unique<HelperSession>(
        server_.url(path), authservices::Callback::customScheme("myapp"),
        [outcome = outcome_](std::optional<std::string> url,
                             std::optional<authservices::WebAuthenticationSessionError> error) {
          outcome->url = std::move(url);
          outcome->error = std::move(error);
          outcome->done = true;
        });
    session->setPresentationContextProvider(provider_);
    return session;
  }

  testsupport::LoopbackHttpServer server_;
  std::shared_ptr<AuthReqPresentationContextProvider> provider_ =
      std::make_shared<AuthReqPresentationContextProvider>();
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();

  // Waits for the outcome, however long a busy machine takes; only a sign-in that never ends
  // runs into `limit`.
  bool outcomeWithin(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!outcome_->done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(25ms);
    }
    return outcome_->done;
  }
};

// The desktop shell's main thread runs GLib's main loop with GTK of its own; a sign-in started
// from inside that loop still completes, and its outcome reaches the loop.
TEST_F(HelperSessionTest, SignsInWhileTheHostsMainThreadRunsGtksMainLoop) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ASSERT_TRUE(g_main_context_is_owner(g_main_context_default()) ||
              g_main_context_acquire(g_main_context_default()));
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Run {
    HelperSessionTest* test;
    GMainLoop* loop;
    std::unique_ptr<HelperSession> session;
    bool started = false;
  } run{this, loop, nullptr};

  outcome_ = std::make_shared<Outcome>();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto& run = *static_cast<Run*>(data);
        run.session = run.test->makeSession("/signin");
        run.started = run.session->start();
        if (!run.started) g_main_loop_quit(run.loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  // The outcome arrives on the session's own thread; the loop looks for it.
  g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        auto& run = *static_cast<Run*>(data);
        if (!run.test->outcome_->done) return G_SOURCE_CONTINUE;
        g_main_loop_quit(run.loop);
        return G_SOURCE_REMOVE;
      },
      &run);
  // Only a sign-in that never completes runs into this: a busy machine takes a minute or more.
  guint deadline = g_timeout_add_seconds(
      240,
      [](gpointer loop) -> gboolean {
        return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  if (outcome_->done) g_source_remove(deadline);
  g_main_loop_unref(loop);

  ASSERT_TRUE(run.started);
  ASSERT_TRUE(outcome_->done) << "the sign-in never completed";
  EXPECT_EQ(outcome_->url, "myapp://auth/done?code=42");
  EXPECT_FALSE(outcome_->error);
  // The outcome came with the helper's answer, before the helper had ended; it is reaped all
  // the same, without anybody waiting for it.
  run.session.reset();
  EXPECT_EQ(helpersLeftAfter(90s), std::vector<std::string>{});
}

// Sessions made while it lives give their helpers `grace` when asked to stop.
class StopGraceForTest {
 public:
  explicit StopGraceForTest(HelperSession::StopGrace grace)
      : previous_(HelperSession::setStopGraceForTesting(grace)) {}
  ~StopGraceForTest() { HelperSession::setStopGraceForTesting(previous_); }

 private:
  HelperSession::StopGrace previous_;
};

TEST_F(HelperSessionTest, CancelReportsAtOnceAndLeavesNoProcessBehind) {
  // The helper closes its window and ends by itself once told to: the session waits for that,
  // not for a grace. A grace longer than the bound below makes a session that waits it out (or
  // hangs) fail, while the bound leaves a busy machine all the time it takes to end a process
  // as large as the helper (seconds of the kernel unmapping its memory).
  StopGraceForTest grace({150s, 10s});
  auto session = makeSession("/wait");
  ASSERT_TRUE(session->start());
  // However long a busy machine takes to bring the page up; a helper that ends ends the wait.
  while (server_.requests("/wait").empty() && !helperChildren().empty()) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(server_.requests("/wait").empty()) << "the sign-in page was never asked for";
  EXPECT_EQ(helperChildren().size(), 1u);

  session->cancel();
  ASSERT_TRUE(outcome_->done);
  ASSERT_TRUE(outcome_->error);
  EXPECT_EQ(outcome_->error->errorCode(), Code::canceledLogin);
  auto before = std::chrono::steady_clock::now();
  session.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 90s);
  // A helper that has answered the cancel is reaped by the session's reader on its own.
  EXPECT_EQ(helpersLeftAfter(90s), std::vector<std::string>{});
}

TEST_F(HelperSessionTest, AHelperThatEndsWithoutAnAnswerFailsTheSignIn) {
  // Exits at once, successfully, without a word: as a helper that crashed or was killed.
  setenv("NATIVE_WEBAUTH_HELPER", "/bin/true", 1);
  auto session = makeSession("/wait");
  bool started = session->start();
  setenv("NATIVE_WEBAUTH_HELPER", NATIVE_WEBAUTH_HELPER_PATH, 1);
  ASSERT_TRUE(started);
  ASSERT_TRUE(outcomeWithin(90s));
  EXPECT_FALSE(outcome_->url);
  EXPECT_FALSE(outcome_->error);
  session.reset();
  EXPECT_EQ(helperChildren(), std::vector<std::string>{});
}

// The outcome is handed on as soon as the helper answers: a helper takes a busy machine seconds
// to end once it has, and nobody should wait for that.
TEST_F(HelperSessionTest, TheAnswerCompletesTheSignInBeforeTheHelperHasEnded) {
  // Answers, then stays until it is terminated.
  char folder[] = "/tmp/native-webauth-test-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string lingering = std::string(folder) + "/native-webauth-lingering";
  std::ofstream(lingering)
      << "#!/bin/sh\nread request\necho '{\"url\":\"myapp://auth/done?code=7\"}'\n"
         "while read line; do :; done\n";
  ASSERT_EQ(chmod(lingering.c_str(), 0755), 0);
  setenv("NATIVE_WEBAUTH_HELPER", lingering.c_str(), 1);
  auto session = makeSession("/wait");
  bool started = session->start();
  setenv("NATIVE_WEBAUTH_HELPER", NATIVE_WEBAUTH_HELPER_PATH, 1);
  ASSERT_TRUE(started);
  // A session that waits for the helper's end waits here until the limit.
  ASSERT_TRUE(outcomeWithin(120s)) << "the answer was held back until the helper ended";
  EXPECT_EQ(outcome_->url, "myapp://auth/done?code=7");
  EXPECT_FALSE(outcome_->error);
  EXPECT_EQ(helperChildren().size(), 1u);
  session.reset();
  EXPECT_EQ(helpersLeftAfter(90s), std::vector<std::string>{});
  unlink(lingering.c_str());
  rmdir(folder);
}

// The probe of a display that takes the helper's connection and then never answers waits
// without running: it is given up (and reaped), however long a busy machine lets a probe that
// does run take.
TEST_F(HelperSessionTest, ADisplayThatDoesNotAnswerIsNotAvailable) {
  testsupport::MuteXServer mute;
  ASSERT_FALSE(mute.name().empty()) << "no free display number";
  const char* current = std::getenv("DISPLAY");
  std::string display = current != nullptr ? current : "";
  setenv("DISPLAY", mute.name().c_str(), 1);
  bool available = HelperSession::isAvailable();
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_FALSE(available);
  EXPECT_GT(mute.answeredSetups(), 0) << "the probe never reached the display";
  EXPECT_EQ(helperChildren(), std::vector<std::string>{});
}

}  // namespace
}  // namespace webauth
