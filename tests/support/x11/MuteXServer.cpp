#include "x11/MuteXServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace testsupport {
namespace {

void put16(std::vector<unsigned char>& b, std::uint16_t v) {
  b.push_back(static_cast<unsigned char>(v & 0xFF));
  b.push_back(static_cast<unsigned char>(v >> 8));
}

void put32(std::vector<unsigned char>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A successful set-up answer in little-endian order: vendor "mute", one 24-bit pixmap format,
// one 640x480 screen with one true-colour visual.
std::vector<unsigned char> setupAnswer() {
  std::vector<unsigned char> body;
  put32(body, 0);                                         // release
  put32(body, 0x00200000);                                // resource-id base
  put32(body, 0x001FFFFF);                                // resource-id mask
  put32(body, 0);                                         // motion buffer size
  put16(body, 4);                                         // vendor length
  put16(body, 65535);                                     // maximum request length
  body.insert(body.end(), {1, 1, 0, 0, 32, 32, 8, 255});  // screens, formats, orders, keycodes
  put32(body, 0);
  body.insert(body.end(), {'m', 'u', 't', 'e'});
  body.insert(body.end(), {24, 32, 32, 0, 0, 0, 0, 0});  // pixmap format
  put32(body, 0x100);                                    // root window
  put32(body, 0x20);                                     // default colormap
  put32(body, 0xFFFFFF);                                 // white
  put32(body, 0);                                        // black
  put32(body, 0);                                        // input masks
  for (std::uint16_t v : {640, 480, 170, 127, 1, 1}) put16(body, v);
  put32(body, 0x21);                       // root visual
  body.insert(body.end(), {0, 0, 24, 1});  // backing, save-unders, depth, depths
  body.insert(body.end(), {24, 0});        // depth 24
  put16(body, 1);                          // one visual
  put32(body, 0);
  put32(body, 0x21);
  body.insert(body.end(), {4, 8});  // TrueColor, 8 bits per channel
  put16(body, 256);
  put32(body, 0xFF0000);
  put32(body, 0xFF00);
  put32(body, 0xFF);
  put32(body, 0);
  std::vector<unsigned char> answer{1, 0};
  put16(answer, 11);
  put16(answer, 0);
  put16(answer, static_cast<std::uint16_t>(body.size() / 4));
  answer.insert(answer.end(), body.begin(), body.end());
  return answer;
}

bool readExactly(int fd, unsigned char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

MuteXServer::MuteXServer() {
  for (int n = 4700; n < 4800 && listener_ < 0; ++n) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = "/tmp/.X11-unix/X";
    path.append(std::to_string(n));
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(s, 16) == 0) {
      listener_ = s;
      // Built with append: GCC 12 warns falsely about "literal" + std::string.
      std::string name(":");
      name.append(std::to_string(n));
      name_ = std::move(name);
    } else {
      ::close(s);
    }
  }
  if (listener_ < 0 || ::pipe(wake_) != 0) return;
  thread_ = std::thread([this] { serve(); });
}

MuteXServer::~MuteXServer() {
  if (thread_.joinable()) {
    const char stop = 0;
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : clients_) ::close(fd);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (listener_ >= 0) ::close(listener_);
}

void MuteXServer::serve() {
  const auto answer = setupAnswer();
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    clients_.push_back(client);
    // The set-up: byte order, protocol version, then the authorization name and data.
    unsigned char request[12];
    if (!readExactly(client, request, sizeof request)) continue;
    const std::size_t nameLength = request[6] | request[7] << 8;
    const std::size_t dataLength = request[8] | request[9] << 8;
    std::vector<unsigned char> authorization(((nameLength + 3) & ~3u) + ((dataLength + 3) & ~3u));
    if (!readExactly(client, authorization.data(), authorization.size())) continue;
    if (::write(client, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())) {
      ++answered_;
    }
    // From here on every request goes unanswered; the socket's buffer takes what is sent.
  }
}

}  // namespace testsupport
