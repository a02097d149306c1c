/*
 * Spawns a program with its three standard streams on pipes and moves data through them in a
 * single poll loop. Input is written as the child accepts it while both outputs are drained, and
 * closing a pipe end is what signals end of data. Afterwards the child is reaped and its exit
 * status is recorded.
 */
#include "translation/ApertiumProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace translation {
namespace {

// Owns one descriptor; reset may be called repeatedly. Don't copy an Fd, or both copies would
// close the same number.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

ProcessOutput runProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds timeLimit) {
  ProcessOutput result;
  // A child that exits before reading all its input must not take this process with it.
  struct IgnorePipeSignal {
    struct sigaction previous {};
    IgnorePipeSignal() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, &previous);
    }
    ~IgnorePipeSignal() { ::sigaction(SIGPIPE, &previous, nullptr); }
  } ignorePipeSignal;
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies on 0, 1 and 2
  // don't inherit that flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  Fd inRead{in[0]}, inWrite{in[1]};
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  Fd outRead{out[0]}, outWrite{out[1]};
  if (::pipe2(err, O_CLOEXEC) != 0) return result;
  Fd errRead{err[0]}, errWrite{err[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The pipeline's tools read and write UTF-8 whatever the caller's locale.
  std::vector<std::string> envStrings;
  // The inherited LC_ALL is dropped so that the one added below is the only one.
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) envStrings.emplace_back(*e);
  }
  envStrings.emplace_back("LC_ALL=C.UTF-8");
  std::vector<char*> env;
  // Pointers are taken only after the last append, since growing envStrings could move its
  // strings.
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;
  result.started = true;
  // The parent must drop the child's ends: while it held a write end, the outputs would never
  // report end of file.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  ::fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);

  // Write and read together: the child may fill its output pipe before it has read all
  // of its input.
  std::size_t written = 0;
  if (input.empty()) inWrite.reset();
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  char buffer[65536];
  while (outRead.fd >= 0 || errRead.fd >= 0) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // Closed pipes are left out, so positions shift: once standard output is closed, standard
    // error takes slot 0. An index of -1 means not polled.
    pollfd fds[3];
    int n = 0;
    int outIndex = -1, errIndex = -1, inIndex = -1;
    if (outRead.fd >= 0) {
      outIndex = n;
      fds[n++] = {outRead.fd, POLLIN, 0};
    }
    if (errRead.fd >= 0) {
      errIndex = n;
      fds[n++] = {errRead.fd, POLLIN, 0};
    }
    if (inWrite.fd >= 0) {
      inIndex = n;
      fds[n++] = {inWrite.fd, POLLOUT, 0};
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The cast rounds down, so 0.4 ms left would become 0 and spin; adding 1 sleeps past the
    // deadline instead.
    int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait + 1));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inWrite.fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A child that stopped reading ends only the input; its outputs are still collected.
      if (w < 0 && errno != EAGAIN && errno != EINTR) inWrite.reset();
      if (written == input.size()) inWrite.reset();
    }
    auto drain = [&](int index, Fd& fd, std::string& sink) {
      // A hang-up can arrive with data still in the pipe, so it leads to a read, and only a result
      // of 0 or a real error closes the end.
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd.fd, buffer, sizeof buffer);
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    drain(outIndex, outRead, result.standardOutput);
    drain(errIndex, errRead, result.standardError);
  }
  inWrite.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal or by the time limit keeps -1.
  if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace translation
