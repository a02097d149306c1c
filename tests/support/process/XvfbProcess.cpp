#include "process/XvfbProcess.h"

namespace testsupport {

XvfbProcess::XvfbProcess() {
  // -displayfd 1 makes the server choose a free display and print its number when ready.
  // -noreset: the test's programs come and go one at a time, and a server that resets when its
  // last client leaves drops a connection still being set up at that moment.
  server_ = std::make_unique<Subprocess>(std::vector<std::string>{
      "Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
  if (!server_->started()) return;
  if (auto number = server_->readLine(std::chrono::seconds(120)); number && !number->empty()) {
    name_ = ":" + *number;
  }
}

XvfbProcess::~XvfbProcess() = default;

}  // namespace testsupport
