#include "process/XvfbProcess.h"

namespace testsupport {

XvfbProcess::XvfbProcess() {
  // -displayfd 1 makes the server choose a free display and print its number when ready.
  server_ = std::make_unique<Subprocess>(std::vector<std::string>{
      "Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  if (!server_->started()) return;
  if (auto number = server_->readLine(std::chrono::seconds(15)); number && !number->empty()) {
    name_ = ":" + *number;
  }
}

XvfbProcess::~XvfbProcess() = default;

}  // namespace testsupport
