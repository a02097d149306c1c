#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "x11/Connection.h"
#include "x11/ServerProbe.h"

namespace {

using x11::ServerProbe;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 at an X display's port (6000 + display); the kernel accepts
// connections to it and nothing ever answers. Nothing when no display number is free.
struct SilentServer {
  int fd = -1;
  int display = -1;
  SilentServer() {
    for (int n = 90; n < 200 && display < 0; ++n) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(s, 8) == 0) {
        fd = s;
        display = n;
      } else {
        ::close(s);
      }
    }
  }
  ~SilentServer() {
    if (fd >= 0) ::close(fd);
  }
  std::string name() const { return "127.0.0.1:" + std::to_string(display); }
};

TEST(ServerProbeTest, ASilentOrAbsentServerIsToldApartWithinTheLimit) {
  SilentServer silent;
  ASSERT_GE(silent.display, 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ServerProbe::probe(silent.name(), 300ms), ServerProbe::Result::silent);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  const std::string absent = "127.0.0.1:" + std::to_string(silent.display + 1000);
  EXPECT_EQ(ServerProbe::probe(absent, 300ms), ServerProbe::Result::noServer);
  EXPECT_EQ(ServerProbe::probe("no-colon-here", 300ms), ServerProbe::Result::unknown);
}

TEST(ServerProbeTest, OpeningADisplayWhoseServerNeverAnswersFailsInsteadOfHanging) {
  SilentServer silent;
  ASSERT_GE(silent.display, 0);
  // In a child, so that a hang is seen as one and does not hold the test program.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(x11::Connection::open(silent.name()) ? 1 : 0);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "opening the display hung";
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ServerProbeTest, ARealServerAnswers) {
  // Xvfb on a display of its own, when it is installed.
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  SilentServer reserved;  // finds a free number; closed before Xvfb takes it
  const int display = reserved.display + 1;
  // Built with append: GCC 12 warns falsely about "literal" + std::string.
  std::string name(":");
  name.append(std::to_string(display));
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    ::execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-nolisten", "tcp", "-noreset", nullptr);
    ::_exit(127);
  }
  ServerProbe::Result result = ServerProbe::Result::noServer;
  for (int i = 0; i < 100 && result != ServerProbe::Result::answers; ++i) {
    std::this_thread::sleep_for(50ms);
    result = ServerProbe::probe(name, 1000ms);
  }
  EXPECT_EQ(result, ServerProbe::Result::answers);
  EXPECT_TRUE(x11::Connection::open(name) != nullptr);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}

}  // namespace
