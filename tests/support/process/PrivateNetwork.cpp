#include "process/PrivateNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

bool enterPrivateNetwork(std::string& reason) {
  if (::unshare(CLONE_NEWNET) != 0) {
    reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = std::string("no socket in the new namespace: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) reason = std::string("loopback could not be brought up: ") + std::strerror(errno);
  ::close(fd);
  // Without loopback the namespace has no network at all, which is still isolated but
  // useless for tests that serve on 127.0.0.1.
  return up;
}

}  // namespace testsupport
