#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CommandLine/CommandLine.h"
#include "coreml/CpuThreads.h"

int main(int argc, char** argv) {
  coreml::settleThreadWaitPolicy(argv);
  std::vector<std::string> args(argv, argv + argc);
  const int status = parlune::runCommandLine(args);
  std::fflush(stdout);
  std::exit(status);
}
