#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal or not started
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, nothing removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv (argv[0] searched on PATH) with `input` on standard input; kills it after
// `timeLimit`.
RunResult run(const std::vector<std::string>& argv, const std::string& input = {},
              const EnvironmentChanges& environment = {},
              std::chrono::milliseconds timeLimit = std::chrono::seconds(60));

// A child that keeps running until stopped or destroyed; its standard output is read
// line by line.
class Subprocess {
 public:
  Subprocess(const std::vector<std::string>& argv, const EnvironmentChanges& environment = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of standard output, without its line feed; nothing at the time limit or
  // end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeLimit);
  // Output lines that have arrived so far, without waiting.
  std::vector<std::string> linesSoFar();
  void stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace testsupport
