/*
 * Passes the arguments to runLens and exits with its status; std::exit skips the destructors of
 * platform and output.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "Entry/LensOutput.h"
#include "Entry/LensProgram.h"
#include "Entry/LinuxLensPlatform.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  parlune::lens::LinuxLensPlatform platform;
  parlune::lens::FileDescriptorOutput output;
  int status = parlune::lens::runLens(arguments, platform, output);
  std::exit(status);
}
