#include "HelperSession.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "HelperProtocol.h"
#include "authenticationservices/URL.h"

extern char** environ;

namespace webauth {

using authservices::WebAuthenticationSessionError;
using Clock = std::chrono::steady_clock;

struct HelperSession::Core {
  std::string url;
  authservices::Callback callback;
  CompletionHandler completion;
  std::weak_ptr<AuthReqPresentationContextProvider> provider;
  std::vector<std::pair<std::string, std::string>> headers;
  bool ephemeral = true;

  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // The reader thread hands on (or has handed on) the helper's outcome: it may be waiting in the
  // completion for the host's thread, or only be left to reap the ending helper.
  std::atomic<bool> answered{false};
  // When the helper is to be terminated, once it has been asked to close (0: not asked).
  std::atomic<Clock::rep> terminateAt{0};
  // How long an asked helper has to end by itself.
  const StopGrace grace;

  pid_t pid = -1;
  std::mutex channelMutex;
  int channel = -1;  // the addon's end of the helper's input and output
  std::thread reader;

  Core(std::string u, authservices::Callback c, CompletionHandler h, StopGrace g)
      : url(std::move(u)), callback(std::move(c)), completion(std::move(h)), grace(g) {}

  // The one place the completion runs; whoever gets here first reports the outcome.
  void complete(std::optional<std::string> callbackURL,
                std::optional<WebAuthenticationSessionError> error) {
    if (finished.exchange(true)) return;
    auto handler = std::move(completion);
    completion = nullptr;
    if (handler) handler(std::move(callbackURL), std::move(error));
  }

  // Asks the helper to close its window; the reader thread terminates it after a grace.
  void requestStop();
};

namespace {

std::mutex stopGraceMutex;
HelperSession::StopGrace stopGrace;

HelperSession::StopGrace currentStopGrace() {
  std::lock_guard<std::mutex> lock(stopGraceMutex);
  return stopGrace;
}

constexpr std::size_t kMaxResultBytes = 1 << 20;
// The probe's time without running, and its whole time (see isAvailable()).
constexpr std::chrono::seconds kProbeStallLimit{10};
constexpr std::chrono::seconds kProbeLimit{60};

}  // namespace

void HelperSession::Core::requestStop() {
  {
    std::lock_guard<std::mutex> lock(channelMutex);
    if (channel >= 0) send(channel, "cancel\n", 7, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  Clock::rep expected = 0;  // the first request's grace holds
  terminateAt.compare_exchange_strong(
      expected, (Clock::now() + grace.beforeTerminate).time_since_epoch().count());
}

namespace {

// What the helper needs of the host's environment: the display, the user's folders, locale and
// the session bus. Nothing else passes, in particular nothing that changes how a program is
// loaded or run (LD_*, NODE_OPTIONS, ELECTRON_*).
bool passesToHelper(std::string_view entry) {
  static constexpr std::string_view kNames[] = {"DISPLAY",
                                                "WAYLAND_DISPLAY",
                                                "XAUTHORITY",
                                                "XDG_RUNTIME_DIR",
                                                "XDG_DATA_HOME",
                                                "XDG_CACHE_HOME",
                                                "XDG_CONFIG_HOME",
                                                "XDG_SESSION_TYPE",
                                                "XDG_CURRENT_DESKTOP",
                                                "HOME",
                                                "USER",
                                                "LOGNAME",
                                                "PATH",
                                                "TMPDIR",
                                                "LANG",
                                                "LANGUAGE",
                                                "DBUS_SESSION_BUS_ADDRESS",
                                                "GDK_SCALE",
                                                "GDK_DPI_SCALE",
                                                "GTK_THEME",
                                                "NO_AT_BRIDGE",
                                                "ASAN_OPTIONS",
                                                "UBSAN_OPTIONS",
                                                "LSAN_OPTIONS"};
  std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return false;
  std::string_view name = entry.substr(0, equals);
  if (name.substr(0, 3) == "LC_") return true;
  for (std::string_view allowed : kNames) {
    if (name == allowed) return true;
  }
  return false;
}

std::vector<char*> helperEnvironment() {
  std::vector<char*> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (passesToHelper(*entry)) entries.push_back(*entry);
  }
  entries.push_back(nullptr);
  return entries;
}

// Spawns the helper with `stdio` as its input and output (or /dev/null when negative) and
// every signal at its default, unblocked. -1 when it cannot be started.
pid_t spawnHelper(const std::string& path, const char* mode, int stdio) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The helper's diagnostics go where the host's do. The host's descriptor may be marked
  // close-on-exec: a copy put in place by dup2 is not.
  int diagnostics = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (diagnostics >= 0) {
    posix_spawn_file_actions_adddup2(&actions, diagnostics, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (stdio >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdio, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, stdio, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  // Hosts ignore SIGPIPE and the like; ignored signals would stay ignored in the helper.
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  if (mode != nullptr) argv.push_back(const_cast<char*>(mode));
  argv.push_back(nullptr);
  std::vector<char*> envp = helperEnvironment();
  pid_t pid = -1;
  int failed = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (diagnostics >= 0) close(diagnostics);
  return failed == 0 ? pid : -1;
}

int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool sendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t put = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

// The helper's answer as a completion: a result line, or neither URL nor error when the
// helper ended without a usable one.
std::pair<std::optional<std::string>, std::optional<WebAuthenticationSessionError>> outcomeOf(
    const std::string& output) {
  std::size_t end = output.find('\n');
  if (end == std::string::npos) return {};
  try {
    HelperResult result = decodeResult(output.substr(0, end));
    std::optional<WebAuthenticationSessionError> error;
    if (result.errorCode) {
      using Code = WebAuthenticationSessionError::Code;
      long code = *result.errorCode;
      if (code < static_cast<long>(Code::canceledLogin) ||
          code > static_cast<long>(Code::presentationContextInvalid)) {
        return {};
      }
      error = WebAuthenticationSessionError(static_cast<Code>(code));
    }
    return {std::move(result.callbackURL), std::move(error)};
  } catch (const HelperProtocolError&) {
    return {};
  }
}

// Hands the helper's outcome on, once.
void deliver(HelperSession::Core& core, const std::string& output) {
  if (core.answered.exchange(true)) return;
  auto [url, error] = outcomeOf(output);
  core.complete(std::move(url), std::move(error));
}

void readHelper(const std::shared_ptr<HelperSession::Core>& core) {
  std::string output;
  bool terminated = false;
  bool killed = false;
  for (;;) {
    pollfd ready{core->channel, POLLIN, 0};
    int polled = poll(&ready, 1, 100);
    if (polled > 0) {
      char chunk[4096];
      ssize_t got = recv(core->channel, chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // the helper has ended
      output.append(chunk, static_cast<std::size_t>(got));
      // The answer is one line: it is handed on at once, not after the helper has finished
      // ending, which takes seconds on a busy machine (its threads and memory are torn down).
      if (!core->answered.load() && output.find('\n') != std::string::npos) deliver(*core, output);
      if (output.size() > kMaxResultBytes && !killed) {
        kill(core->pid, SIGKILL);
        killed = true;
      }
    } else if (polled < 0 && errno != EINTR) {
      kill(core->pid, SIGKILL);
      break;
    }
    Clock::rep stopAt = core->terminateAt.load();
    if (stopAt != 0) {
      Clock::time_point due{Clock::duration(stopAt)};
      if (!terminated && Clock::now() >= due) {
        kill(core->pid, SIGTERM);
        terminated = true;
      }
      if (!killed && Clock::now() >= due + core->grace.beforeKill) {
        kill(core->pid, SIGKILL);
        killed = true;
      }
    }
  }
  // Only this thread signals the helper, and only before reaping it here: its pid cannot
  // have been reused by then.
  reap(core->pid);
  {
    std::lock_guard<std::mutex> lock(core->channelMutex);
    close(core->channel);
    core->channel = -1;
  }
  deliver(*core, output);
}

// Processor time a child has used so far, in clock ticks (user and system, fields 14 and 15 of
// its /proc stat line); -1 when it cannot be read.
long long processorTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  std::size_t close = line.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string skipped;
  for (int field = 3; field <= 13; ++field) fields >> skipped;
  long long user = 0;
  long long system = 0;
  if (!(fields >> user >> system)) return -1;
  return user + system;
}

// Any function of this module: it tells where the module itself was loaded from.
std::string moduleFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&moduleFolder), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::string path = info.dli_fname;
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

HelperSession::HelperSession(std::string url, authservices::Callback callback,
                             CompletionHandler completion)
    : core_(std::make_shared<Core>(std::move(url), std::move(callback), std::move(completion),
                                   currentStopGrace())) {}

HelperSession::~HelperSession() {
  if (!core_->reader.joinable()) return;
  // Nobody is left to hear about this sign-in: its window closes.
  bool alreadyReported = core_->finished.exchange(true);
  core_->requestStop();
  if (alreadyReported && core_->answered.load()) {
    // The reader is handing over the outcome, possibly waiting for this very thread, or has
    // handed it over and only waits to reap the ending helper: it need not be waited for.
    core_->reader.detach();
  } else {
    core_->reader.join();
  }
}

void HelperSession::setPresentationContextProvider(
    std::weak_ptr<AuthReqPresentationContextProvider> provider) {
  if (!core_->started.load()) core_->provider = std::move(provider);
}

void HelperSession::setAdditionalHeaderFields(
    std::vector<std::pair<std::string, std::string>> fields) {
  if (!core_->started.load()) core_->headers = std::move(fields);
}

void HelperSession::setPrefersEphemeralWebBrowserSession(bool ephemeral) {
  if (!core_->started.load()) core_->ephemeral = ephemeral;
}

bool HelperSession::start() {
  if (core_->started.exchange(true)) return false;
  auto url = authservices::URL::parse(core_->url);
  if (!url || !url->isWebURL() || !core_->callback.isValid()) return false;

  HelperRequest request;
  bool provided = false;
  if (auto provider = core_->provider.lock()) {
    provided = true;
    request.windowHandle = provider->targetContentViewMaybe;
  }
  if (!isAvailable()) return false;
  if (!provided) {
    core_->complete(std::nullopt,
                    WebAuthenticationSessionError(
                        WebAuthenticationSessionError::Code::presentationContextNotProvided));
    return true;
  }
  request.url = core_->url;
  request.callbackScheme = core_->callback.scheme();
  request.headers = core_->headers;
  request.ephemeral = core_->ephemeral;

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  pid_t pid = spawnHelper(helperPath(), nullptr, ends[1]);
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    return false;
  }
  // A helper that has already ended (it crashed at once) closed its end: the session has
  // started all the same, and the reader below sees the end and completes it as for any helper
  // that ends without an answer, however quickly the helper went.
  if (!sendAll(ends[0], encodeRequest(request) + "\n") && errno != EPIPE && errno != ECONNRESET) {
    kill(pid, SIGKILL);
    reap(pid);
    close(ends[0]);
    return false;
  }
  core_->pid = pid;
  core_->channel = ends[0];
  core_->reader = std::thread(readHelper, core_);
  return true;
}

void HelperSession::cancel() {
  if (!core_->started.load()) return;
  core_->complete(std::nullopt, WebAuthenticationSessionError(
                                    WebAuthenticationSessionError::Code::canceledLogin));
  core_->requestStop();
}

HelperSession::StopGrace HelperSession::setStopGraceForTesting(StopGrace grace) {
  std::lock_guard<std::mutex> lock(stopGraceMutex);
  return std::exchange(stopGrace, grace);
}

std::string HelperSession::helperPath() {
  const char* overridden = std::getenv("NATIVE_WEBAUTH_HELPER");
  if (overridden != nullptr && *overridden != '\0') return overridden;
  return moduleFolder() + "/native-webauth-helper";
}

bool HelperSession::isAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
  std::string path = helperPath();
  if (access(path.c_str(), X_OK) != 0) return false;

  static std::mutex mutex;
  static std::map<std::string, bool> answers;
  std::string key = path + '\n' + (x11 ? x11 : "") + '\n' + (wayland ? wayland : "");
  std::lock_guard<std::mutex> lock(mutex);
  if (auto known = answers.find(key); known != answers.end()) return known->second;

  pid_t pid = spawnHelper(path, "--probe", -1);
  if (pid < 0) return false;
  // A display that does not answer must not hang the host. The probe then waits for it without
  // running; a probe that keeps running is only slow, as on a busy machine, and is given longer.
  auto now = Clock::now();
  const auto giveUpAt = now + kProbeLimit;
  auto lastProgress = now;
  long long lastTicks = processorTicks(pid);
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0) {
    now = Clock::now();
    if (long long ticks = processorTicks(pid); ticks > lastTicks) {
      lastTicks = ticks;
      lastProgress = now;
    }
    if (now - lastProgress >= kProbeStallLimit || now >= giveUpAt) break;
    usleep(5000);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    reap(pid);
    return false;
  }
  bool available = ended == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  answers.emplace(std::move(key), available);
  return available;
}

}  // namespace webauth
