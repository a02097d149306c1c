#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CommandLine/CommandLine.h"
#include "coreml/CpuThreads.h"

int main(int argc, char** argv) {
  coreml::settleThreadWaitPolicy(argv);
  std::vector<std::string> args(argv, argv + argc);
  // The one place the command line looks at its surroundings: the models folder follows the
  // user's data folder (HOME, XDG_DATA_HOME), read here once; everything below is handed it.
  const parlune::LocalASR::Setup setup;
  const int status = parlune::runCommandLine(args, setup, stdout, stderr);
  std::fflush(stdout);
  std::exit(status);
}
