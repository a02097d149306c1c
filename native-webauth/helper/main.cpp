// native-webauth-helper: shows one sign-in window for the addon, in a process of its own, so
// that GTK and the web engine never share a process (or GLib's main loop) with the host.
//
//   native-webauth-helper           one request line on stdin, one result line on stdout; a
//                                   later line "cancel" or the end of stdin closes the window
//   native-webauth-helper --probe   exit status 0 when a sign-in window could be shown here
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "HelperProtocol.h"
#include "authenticationservices/Callback.h"
#include "authenticationservices/WebAuthenticationSession.h"

namespace {

using authservices::WebAuthenticationSessionError;

class Anchor : public authservices::PresentationContextProviding {
 public:
  explicit Anchor(std::optional<authservices::PresentationAnchor> anchor) : anchor_(anchor) {}
  std::optional<authservices::PresentationAnchor> presentationAnchor(
      const authservices::WebAuthenticationSession&) override {
    return anchor_;
  }

 private:
  std::optional<authservices::PresentationAnchor> anchor_;
};

// Reads one line (without its newline); nothing at the end of the input.
std::optional<std::string> readLine(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    if (line.size() > (1u << 20)) return std::nullopt;  // no request is this long
    line.push_back(c);
  }
}

void writeLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t put = write(fd, data, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // the addon is gone: nobody to tell
    data += put;
    left -= static_cast<std::size_t>(put);
  }
}

int finish(int channel, const webauth::HelperResult& result) {
  writeLine(channel, webauth::encodeResult(result));
  // GTK and the web engine are not torn down: the process ends with the window.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("NO_AT_BRIDGE", "1", 0);
  if (argc == 2 && std::strcmp(argv[1], "--probe") == 0) {
    gdk_set_allowed_backends("x11,wayland");
    return gtk_init_check(nullptr, nullptr) ? 0 : 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: native-webauth-helper [--probe]\n");
    return 2;
  }

  // The channel to the addon is kept on a private descriptor that the web engine's own
  // processes do not inherit: the addon sees its end close exactly when this process ends.
  int channel = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (channel < 0 || devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 ||
      dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("native-webauth-helper");
    return 1;
  }
  close(devNull);

  std::optional<std::string> line = readLine(channel);
  if (!line) return 1;
  webauth::HelperRequest request;
  try {
    request = webauth::decodeRequest(*line);
  } catch (const webauth::HelperProtocolError& error) {
    std::fprintf(stderr, "native-webauth-helper: bad request: %s\n", error.what());
    return 1;
  }

  auto outcome = std::make_shared<std::promise<webauth::HelperResult>>();
  std::future<webauth::HelperResult> done = outcome->get_future();
  authservices::WebAuthenticationSession session(
      request.url, authservices::Callback::customScheme(request.callbackScheme),
      [outcome](std::optional<std::string> url,
                std::optional<WebAuthenticationSessionError> error) {
        webauth::HelperResult result;
        result.callbackURL = std::move(url);
        if (error) {
          result.errorCode = error->code();
          result.errorMessage = error->description();
        }
        outcome->set_value(std::move(result));
      });
  auto anchor = std::make_shared<Anchor>(request.windowHandle);
  session.setPresentationContextProvider(anchor);
  session.setAdditionalHeaderFields(request.headers);
  session.setPrefersEphemeralWebBrowserSession(request.ephemeral);
  if (!session.start()) {
    std::fprintf(stderr, "native-webauth-helper: the sign-in window cannot be shown\n");
    return 1;
  }

  // Any further line, or the addon going away, closes the window as a cancellation.
  std::thread([channel, &session] {
    readLine(channel);
    session.cancel();
  }).detach();

  return finish(channel, done.get());
}
