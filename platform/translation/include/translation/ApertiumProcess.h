#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace translation {

// Result of running a program to completion.
struct ProcessOutput {
  int exitStatus = -1;  // -1 when it was killed or could not start
  std::string standardOutput;
  std::string standardError;
  bool timedOut = false;
  bool started = false;
};

// Runs `argv` (argv[0] looked up on PATH) without a shell, feeding `input` to its
// standard input and collecting both outputs; kills it after `timeLimit`.
ProcessOutput runProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds timeLimit);

}  // namespace translation
