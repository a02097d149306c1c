/*
 * Starts child programs and talks to them through pipes, with no shell between. One path runs a
 * child to its end, feeding its input and collecting both output streams under a time limit; the
 * other keeps a child in the background and hands out its standard output line by line until it is
 * stopped. Both go through the same spawn helper, which applies the environment changes and wires
 * descriptors 0 to 2. Pipes are created close-on-exec, so a child holds only the ends duplicated
 * for it.
 */
#include "process/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace testsupport {
namespace {

// A change with a value sets or replaces the variable, one without a value removes it: {A: "1", B:
// nullopt} drops any inherited A and B, then appends only A=1.
std::vector<std::string> buildEnvironment(const EnvironmentChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!changes.count(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// A negative descriptor leaves that stream inherited. Returns -1 when the spawn fails.
pid_t spawn(const std::vector<std::string>& argv, const EnvironmentChanges& changes, int in,
            int out, int err, bool ownGroup = false) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which stop() relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto envStrings = buildEnvironment(changes);
  // These pointers borrow from envStrings, which must stay unchanged until the spawn call returns.
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const EnvironmentChanges& environment, std::chrono::milliseconds timeLimit) {
  RunResult result;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  pid_t pid = spawn(argv, environment, in[0], out[1], err[1]);
  // The parent must drop the child's ends: while it held a write end itself, reading would never
  // reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return result;
  }
  // A child that exits without reading its input then makes write fail with EPIPE instead of
  // killing this process. The setting is process-wide and stays.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  int inFd = in[1];
  // A blocking write could stall on a full pipe while the child waits for its own output to be
  // drained.
  fcntl(inFd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  char buffer[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p[3];
    int n = 0;
    // Both slots are filled even after a stream closes, since poll ignores negative descriptors;
    // p[i] thus matches fds[i], and stdin is p[2].
    for (int i = 0; i < 2; ++i) p[n++] = {fds[i], POLLIN, 0};
    if (inFd >= 0) p[n++] = {inFd, POLLOUT, 0};
    // Waking every 50 ms lets the deadline be checked while the child is silent.
    poll(p, static_cast<nfds_t>(n), 50);
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i], buffer, sizeof buffer);
      if (r > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    if (inFd >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(inFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // The reader is gone, so the remaining input counts as written and the pipe is closed below.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  if (inFd >= 0) close(inFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, including the kill at the deadline, leaves exitStatus at its
  // initial value.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

Subprocess::Subprocess(const std::vector<std::string>& argv,
                       const EnvironmentChanges& environment) {
  int out[2];
  if (pipe2(out, O_CLOEXEC)) return;
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  // A group of its own, so that stopping it also stops what it started (bus daemons).
  pid_ = spawn(argv, environment, devNull, out[1], devNull, true);
  close(out[1]);
  if (devNull >= 0) close(devNull);
  out_ = out[0];
}

Subprocess::~Subprocess() { stop(); }

std::optional<std::string> Subprocess::readLine(std::chrono::milliseconds timeLimit) {
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    // Look at the pipe at least once, even with no time left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) {
      // The remaining time is cut to whole milliseconds, so poll can return just before the
      // deadline; the loop then goes round again.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      continue;
    }
    char chunk[4096];
    ssize_t r = read(out_, chunk, sizeof chunk);
    if (r <= 0) {
      close(out_);
      out_ = -1;
    } else {
      // One read may bring several lines; the surplus waits in buffer_ for later calls.
      buffer_.append(chunk, static_cast<std::size_t>(r));
    }
  }
}

std::vector<std::string> Subprocess::linesSoFar() {
  std::vector<std::string> lines;
  while (auto line = readLine(std::chrono::milliseconds(0))) lines.push_back(*line);
  return lines;
}

void Subprocess::stop() {
  if (pid_ > 0) {
    // The negative pid signals the whole group.
    kill(-pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Makes a second call, such as the destructor's after an explicit stop, skip the signal and
    // the wait.
    pid_ = -1;
  }
  if (out_ >= 0) {
    close(out_);
    out_ = -1;
  }
}

}  // namespace testsupport
