// The X connection's limits: a server that answers the set-up and then stops, one that stops
// in the middle of a session, and the reason a display cannot be used reaching the log.
#include <X11/Xatom.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "accessibility/LinuxAccessibility.h"
#include "oslog/LogCapture.h"
#include "x11/Connection.h"
#include "x11/MuteXServer.h"

namespace {

using namespace std::chrono_literals;

// Runs `body` in a child process and returns its exit status, or nothing when it had not
// ended within `limit` (a hang, which must not hold the test program).
template <typename Body>
std::optional<int> inChild(Body body, std::chrono::seconds limit) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) ::_exit(body());
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class DisplayVariable {
 public:
  explicit DisplayVariable(const char* value) {
    if (const char* old = std::getenv("DISPLAY")) saved_ = old;
    if (value) {
      ::setenv("DISPLAY", value, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  ~DisplayVariable() {
    if (saved_) {
      ::setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ConnectionTest, AServerThatStopsAfterTheSetUpIsRefusedAtOpening) {
  testsupport::MuteXServer server;
  ASSERT_FALSE(server.name().empty()) << "no free display number";
  const auto started = std::chrono::steady_clock::now();
  const auto status = inChild(
      [&] {
        std::string failure;
        if (x11::Connection::open(server.name(), &failure)) return 1;
        return failure.find("stopped answering") != std::string::npos ? 0 : 2;
      },
      30s);
  ASSERT_TRUE(status.has_value()) << "opening the display hung";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A real server stopped in the middle of the session: the call waiting for it returns within
// the limit, and every later call fails at once.
TEST(ConnectionTest, ACallWaitingOnAStoppedServerIsCutShort) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  testsupport::MuteXServer reserved;  // a free display number for Xvfb, released below
  const std::string base = reserved.name();
  ASSERT_FALSE(base.empty());
  std::string name(":");
  name.append(std::to_string(std::stoi(base.substr(1)) + 100));
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-nolisten", "tcp", "-noreset", nullptr);
    ::_exit(127);
  }
  const auto status = inChild(
      [&] {
        std::unique_ptr<x11::Connection> c;
        for (int i = 0; i < 100 && !c; ++i) {
          std::this_thread::sleep_for(50ms);
          c = x11::Connection::open(name);
        }
        if (!c) return 10;
        if (c->atom("WM_NAME") == None || c->broken()) return 11;
        auto idle = x11::Connection::open(name);  // makes no call before it is closed
        if (!idle) return 10;
        ::kill(server, SIGSTOP);
        const auto started = std::chrono::steady_clock::now();
        const ::Atom atom = c->atom("A_NAME_NEVER_ASKED_FOR");
        const auto waited = std::chrono::steady_clock::now() - started;
        if (atom != None || !c->broken()) return 12;
        if (waited < x11::Connection::roundTripLimit - 500ms ||
            waited > x11::Connection::roundTripLimit + 3s)
          return 13;
        const auto again = std::chrono::steady_clock::now();
        if (c->property(c->root(), XA_WM_NAME)) return 14;
        if (std::chrono::steady_clock::now() - again > 1s) return 15;
        const auto closing = std::chrono::steady_clock::now();
        idle.reset();
        if (std::chrono::steady_clock::now() - closing > x11::Connection::roundTripLimit + 3s)
          return 16;
        return 0;
      },
      60s);
  ::kill(server, SIGCONT);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  ASSERT_TRUE(status.has_value()) << "a call on the stopped server hung";
  EXPECT_EQ(*status, 0);
}

// Without a usable display the selection reports no accessibility; the log says why.
TEST(ConnectionTest, AccessibilityWithoutADisplayLogsTheReason) {
  testsupport::MuteXServer mute;
  ASSERT_FALSE(mute.name().empty());
  std::string absent(":");
  absent.append(std::to_string(std::stoi(mute.name().substr(1)) + 1000));
  struct Case {
    std::optional<std::string> display;
    std::string reason;
  };
  const Case cases[] = {
      {std::nullopt, "No accessibility: no display: DISPLAY is not set"},
      {absent, "No accessibility: no X server answers at display " + absent},
      {mute.name(), "No accessibility: the X server at display " + mute.name() +
                        " accepted the connection but stopped answering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)"));
    DisplayVariable display(c.display ? c.display->c_str() : nullptr);
    oslog::LogCapture log;
    accessibility::LinuxAccessibility accessibility;
    EXPECT_FALSE(accessibility.isProcessTrusted());
    const auto records = log.records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) {
      return r.message == c.reason;
    })) << (records.empty() ? std::string("nothing logged") : records.back().message);
  }
}

}  // namespace
