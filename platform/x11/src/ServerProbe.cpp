#include "x11/ServerProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace x11 {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool waitFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

enum class Received { all, late, closed };

// Reads exactly `size` bytes from the non-blocking socket before `deadline`.
Received receive(int fd, unsigned char* data, std::size_t size,
                 std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitFor(fd, POLLIN, left)) return Received::late;
    const ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return Received::closed;
    }
  }
  return Received::all;
}

// Connects without blocking longer than `limit`; the socket stays non-blocking.
bool connectWithin(Fd& socketFd, const sockaddr* address, socklen_t length, int family,
                   std::chrono::milliseconds limit) {
  socketFd.fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socketFd.fd < 0) return false;
  if (::connect(socketFd.fd, address, length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!waitFor(socketFd.fd, POLLOUT, limit)) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(socketFd.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool connectToDisplay(Fd& socketFd, const std::string& host, int display,
                      std::chrono::milliseconds limit) {
  if (host.empty() || host == "unix") {
    // Xlib tries the abstract socket first, then the file.
    for (bool abstract : {true, false}) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
      std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                                 (abstract ? 1 : 0));
      Fd attempt;
      if (connectWithin(attempt, reinterpret_cast<sockaddr*>(&address), length, AF_UNIX, limit)) {
        std::swap(socketFd.fd, attempt.fd);
        return true;
      }
    }
    if (!host.empty()) return false;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(6000 + display);
  if (::getaddrinfo(host.empty() ? "localhost" : host.c_str(), port.c_str(), &hints, &found) != 0)
    return false;
  bool connected = false;
  for (addrinfo* a = found; a && !connected; a = a->ai_next) {
    Fd attempt;
    if (connectWithin(attempt, a->ai_addr, a->ai_addrlen, a->ai_family, limit)) {
      std::swap(socketFd.fd, attempt.fd);
      connected = true;
    }
  }
  ::freeaddrinfo(found);
  return connected;
}

ServerProbe::Result runProbe(const std::string& name, std::chrono::milliseconds limit,
                             Fd& socketFd) {
  std::string display = name;
  if (display.empty()) {
    const char* variable = std::getenv("DISPLAY");
    if (!variable || !*variable) return ServerProbe::Result::noDisplay;
    display = variable;
  }
  const auto colon = display.rfind(':');
  if (colon == std::string::npos) return ServerProbe::Result::unknown;
  std::string host = display.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string rest = display.substr(colon + 1);
  char* end = nullptr;
  const long number = std::strtol(rest.c_str(), &end, 10);
  if (end == rest.c_str() || number < 0 || number > 65535 - 6000)
    return ServerProbe::Result::unknown;
  // Forms Xlib knows and this probe does not (a "/"-path, DECnet) are left to Xlib.
  if (host.find('/') != std::string::npos || display.find("::") != std::string::npos)
    return ServerProbe::Result::unknown;

  if (!connectToDisplay(socketFd, host, static_cast<int>(number), limit))
    return ServerProbe::Result::noServer;
  // The connection set-up: byte order, protocol 11.0, no authorization. Any server answers it,
  // if only to refuse.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (!waitFor(socketFd.fd, POLLOUT, limit) ||
      ::send(socketFd.fd, setup, sizeof setup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setup))
    return ServerProbe::Result::noServer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned char header[8];
  const Received start = receive(socketFd.fd, header, 1, deadline);
  if (start != Received::all)
    return start == Received::late ? ServerProbe::Result::silent : ServerProbe::Result::noServer;
  // Only a server that accepted the set-up takes requests; one that refused (it wants
  // authorization the probe does not send) has answered, and Xlib's own attempt follows.
  if (header[0] != 1) return ServerProbe::Result::answers;
  // A server can answer the set-up and then stop: read the whole set-up answer, then ask for
  // the input focus, the smallest request with a reply, and wait for it as for the set-up.
  if (receive(socketFd.fd, header + 1, 7, deadline) != Received::all)
    return ServerProbe::Result::silent;
  std::vector<unsigned char> setupBody(static_cast<std::size_t>(header[6] | header[7] << 8) * 4);
  if (receive(socketFd.fd, setupBody.data(), setupBody.size(), deadline) != Received::all)
    return ServerProbe::Result::silent;
  const unsigned char getInputFocus[4] = {43, 0, 1, 0};
  if (::send(socketFd.fd, getInputFocus, sizeof getInputFocus, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof getInputFocus))
    return ServerProbe::Result::noServer;
  unsigned char reply[32];
  const Received answer = receive(socketFd.fd, reply, sizeof reply, deadline);
  if (answer == Received::all) return ServerProbe::Result::answers;
  return answer == Received::late ? ServerProbe::Result::silent : ServerProbe::Result::noServer;
}

}  // namespace

ServerProbe::ServerProbe(const std::string& name, std::chrono::milliseconds limit) {
  Fd socketFd;
  result_ = runProbe(name, limit, socketFd);
  std::swap(fd_, socketFd.fd);
}

ServerProbe::~ServerProbe() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace x11
