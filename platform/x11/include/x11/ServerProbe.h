#pragma once

#include <chrono>
#include <string>

namespace x11 {

// Asks the X server of a display name whether it answers at all, within a time limit, before
// Xlib is given the name: Xlib waits for the server's first answer without a limit, so a server
// that accepts connections and never answers would hang the program for ever.
class ServerProbe {
 public:
  enum class Result {
    answers,    // the server answered the connection set-up (possibly with a refusal) and, when it
                // accepted it, a first request
    noDisplay,  // no display name given and $DISPLAY unset or empty
    noServer,   // nothing accepts connections there
    silent,     // a connection was accepted, but an answer did not come within the limit
    unknown,    // a display name form the probe does not handle; Xlib decides
  };

  // Probes at once and keeps the probe's connection open until destruction: a server whose
  // last client leaves resets itself, so the probe stays until the real connection is made.
  explicit ServerProbe(const std::string& name,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
  ~ServerProbe();
  ServerProbe(const ServerProbe&) = delete;
  ServerProbe& operator=(const ServerProbe&) = delete;

  Result result() const { return result_; }

  static Result probe(const std::string& name,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    return ServerProbe(name, limit).result();
  }

 private:
  Result result_ = Result::unknown;
  int fd_ = -1;
};

}  // namespace x11
